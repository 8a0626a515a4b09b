// How the Windows build finds a data file by its name: every form of path
// a sysop writes, paths longer than MAX_PATH, names outside ASCII, and
// device names. The cases run the Windows command under wine, where the
// drive Z: is the Linux root and the prefix's dosdevices/unc folder holds
// the UNC shares; elsewhere they are skipped.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "message_base.h"
#include "run_command.h"
#include "temp_dir.h"

namespace vextrel {
namespace {

using namespace e2e;
namespace fs = std::filesystem;
using testing::message_base;
using testing::with_limits;

// A Linux path as wine names it, on the drive Z:.
std::string on_drive_z(const fs::path& path) {
    std::string name = "Z:" + path.string();
    std::replace(name.begin(), name.end(), '/', '\\');
    return name;
}

std::string with_slashes(std::string name) {
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

fs::path wine_prefix() {
    return environment("WINEPREFIX", environment("HOME") + "/.wine");
}

// \\<host>\share as wine serves it: a share is a link in the prefix's
// dosdevices/unc/<host> folder. Each one has a host of its own, so cases
// side by side never meet, and it is gone when the case is.
class WineShare {
  public:
    explicit WineShare(const fs::path& folder) {
        static std::atomic<int> shares{0};
        host_ = "vextrel" + std::to_string(getpid()) + "-" + std::to_string(++shares);
        fs::create_directories(host_folder());
        fs::create_directory_symlink(folder, host_folder() / "share");
    }
    ~WineShare() {
        std::error_code ignored;
        fs::remove(host_folder() / "share", ignored);
        fs::remove(host_folder(), ignored);
    }
    WineShare(const WineShare&) = delete;
    WineShare& operator=(const WineShare&) = delete;

    std::string name() const { return "\\\\" + host_ + "\\share"; }
    // The same share in the form that lifts the length limit: \\?\UNC\<host>\share.
    std::string verbatim_name() const { return "\\\\?\\UNC\\" + host_ + "\\share"; }

  private:
    fs::path host_folder() const { return wine_prefix() / "dosdevices" / "unc" / host_; }
    std::string host_;
};

// One area per row, each with a base of its own and limits of its own, in
// one run: its report has each row's line in the row's order.
struct Row {
    std::string tag;
    std::string path;    // as the configuration writes it
    std::string stored;  // the base's name below the case's folder, without .SQD
};

Case areas_of(const char* title, const std::vector<Row>& rows) {
    Case c{.title = title};
    std::string cfg;
    std::string lines;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const unsigned max = 100 + static_cast<unsigned>(i);
        cfg += "EchoArea " + rows[i].tag + " " + rows[i].path + " -$m" + std::to_string(max) + "\n";
        char line[64];
        std::snprintf(line, sizeof line, "%4u    0    0 %-25s ", max, rows[i].tag.c_str());
        lines += line + rows[i].path + "\n";
        const std::string before = message_base(256 + 4 * static_cast<unsigned>(i), 1);
        c.files.push_back(data(rows[i].stored + ".SQD", before, with_limits(before, max, 0, 0)));
    }
    c.files.push_back(config(cfg));
    c.out = report(lines);
    return c;
}

// Each case runs the Windows build under wine, with the prefix the
// shares are made in.
class WindowsPaths : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!windows_target() || environment("VEXTREL_WRAPPER").find("wine") == std::string::npos)
            GTEST_SKIP() << "Windows paths, under wine";
        if (!fs::is_directory(wine_prefix() / "dosdevices"))
            GTEST_SKIP() << "no wine prefix at " << wine_prefix();
    }
};

TEST_F(WindowsPaths, EveryFormOfPathLeadsToTheBase) {
    const testing::TempDir dir;
    const WineShare share(dir.path());
    const std::string folder = on_drive_z(dir.path());
    const std::string root_relative = folder.substr(2);
    const std::string parent = "..\\" + dir.path().filename().string();
    run_case(areas_of("each form of path",
                      {
                          {"BACKSLASHES", "msgs\\echo1", "msgs/echo1"},
                          {"SLASHES", "msgs/echo2", "msgs/echo2"},
                          {"DRIVE", folder + "\\msgs\\echo3", "msgs/echo3"},
                          {"DRIVE.SLASHES", with_slashes(folder) + "/msgs/echo4", "msgs/echo4"},
                          // The current folder of drive Z:, which is the run's own.
                          {"DRIVE.RELATIVE", "Z:msgs\\echo5", "msgs/echo5"},
                          {"PARENT", parent + "\\msgs\\echo6", "msgs/echo6"},
                          {"ROOT.OF.DRIVE", root_relative + "\\msgs\\echo7", "msgs/echo7"},
                          {"DOTS", "msgs\\.\\gone\\..\\echo8", "msgs/echo8"},
                          {"LETTER.CASE", "MSGS\\ECHO9", "msgs/echo9"},
                          {"VERBATIM", "\\\\?\\" + folder + "\\msgs\\echo10", "msgs/echo10"},
                          {"NT.OBJECT", "\\??\\" + folder + "\\msgs\\echo14", "msgs/echo14"},
                          // A file's path in the device namespace is a file's.
                          {"DEVICE.NAMESPACE", "\\\\.\\" + folder + "\\msgs\\echo11", "msgs/echo11"},
                          {"UNC", share.name() + "\\msgs\\echo12", "msgs/echo12"},
                          {"VERBATIM.UNC", share.verbatim_name() + "\\msgs\\echo13", "msgs/echo13"},
                      }),
             dir);
}

// Below msgs, folders that make `before` + "msgs\...\echo" `length`
// characters long, none of them longer than 100.
std::string long_path(const std::string& before, std::size_t length, char letter) {
    std::string path = before + "msgs";
    const std::size_t end = std::string("\\echo").size();
    while (path.size() + end < length) {
        std::size_t room = length - path.size() - end - 1;
        // Never leave room for a folder of no characters.
        if (room > 100)
            room = room - 100 == 1 ? 99 : 100;
        path += '\\' + std::string(room, letter);
    }
    return path + "\\echo";
}

TEST_F(WindowsPaths, PathsLongerThanMaxPathLeadToTheBase) {
    const testing::TempDir dir;
    const WineShare share(dir.path());
    const std::string folder = on_drive_z(dir.path()) + "\\";
    const std::string verbatim = "\\\\?\\" + folder;
    const std::string device = "\\\\.\\" + folder;
    const std::string unc = share.name() + "\\";
    const std::string verbatim_unc = share.verbatim_name() + "\\";
    struct Long {
        const char* tag;
        std::string before;  // what comes before msgs
        std::size_t length;
    };
    const Long longs[] = {
        // The full name of the data file, .SQD included, has 259, 260 and
        // 261 characters. MAX_PATH is 260 with the closing null: the
        // longest name that opens without the \\?\ prefix has 259.
        {"FULL.259", "", 259 - folder.size() - 4},
        {"FULL.260", "", 260 - folder.size() - 4},
        {"FULL.261", "", 261 - folder.size() - 4},
        {"RELATIVE.300", "", 300},
        {"RELATIVE.400", "", 400},
        {"DRIVE.300", folder, 300},
        {"DRIVE.400", folder, 400},
        {"VERBATIM.400", verbatim, 400},
        {"DEVICE.NAMESPACE.400", device, 400},
        {"UNC.300", unc, 300},
        {"UNC.400", unc, 400},
        {"VERBATIM.UNC.400", verbatim_unc, 400},
    };
    std::vector<Row> rows;
    char letter = 'a';
    for (const Long& row : longs) {
        const std::string path = long_path(row.before, row.length, letter++);
        rows.push_back({row.tag, path, with_slashes(path.substr(row.before.size()))});
    }
    // Slashes in a long path are backslashes once the name is full.
    const std::string slashes = with_slashes(long_path(folder, 400, letter));
    rows.push_back({"DRIVE.SLASHES.400", slashes, slashes.substr(folder.size())});
    run_case(areas_of("paths past MAX_PATH", rows), dir);
}

TEST_F(WindowsPaths, ConfigurationNameLongerThanMaxPathIsRead) {
    const testing::TempDir dir;
    const std::string folder = on_drive_z(dir.path()) + "\\";
    const std::string name = long_path(folder, 400, 'c') + ".cfg";
    const std::string stored = with_slashes(name.substr(folder.size()));
    const std::string before = message_base(256, 1);
    run_case({.title = "a configuration name of 404 characters",
              .args = {"-c" + name},
              .files = {config("EchoArea AREA area -$m7\n", stored),
                        data("area.SQD", before, with_limits(before, 7, 0, 0))},
              .out = report("   7    0    0 AREA                      area\n")},
             dir);
}

// Names are bytes in the ANSI code page, 1252 here, whatever code page
// the configuration was written in: wine stores the name on Linux in
// UTF-8, with the letters the code page gives.
TEST_F(WindowsPaths, NamesAreReadInTheAnsiCodePage) {
    const std::string before = message_base(256, 1);
    const std::string a_umlaut = "\xc3\x84";  // U+00C4, 0xC4 in code page 1252, 0x8E in 437
    const std::string z_caron = "\xc5\xbd";   // U+017D, 0x8E in code page 1252
    Case c{.title = "names outside ASCII",
           .files = {config("EchoArea ANSI msgs\\\xc4rger1 -$m5\n"
                            "EchoArea DOS msgs\\\x8erger2 -$m6\n"
                            "EchoArea UTF-8 msgs\\\xc3\x84rger3 -$m7\n"),
                     data("msgs/" + a_umlaut + "rger1.SQD", before, with_limits(before, 5, 0, 0)),
                     // Written in code page 437 for the one, read in 1252 as the other.
                     data("msgs/" + a_umlaut + "rger2.SQD", before),
                     data("msgs/" + z_caron + "rger2.SQD", before, with_limits(before, 6, 0, 0)),
                     data("msgs/" + a_umlaut + "rger3.SQD", before)},
           .out = report("   5    0    0 ANSI                      msgs\\\xc4rger1\n"
                         "   6    0    0 DOS                       msgs\\\x8erger2\n"
                         "Error: cannot find msgs\\\xc3\x84rger3\n"),
           // Wine takes its code pages from the locale: 1252 for ANSI, and
           // UTF-8 for the names of Linux files.
           .settings = {"LANG=C.UTF-8", "LC_ALL=C.UTF-8"}};
    run_case(c);
}

}  // namespace
}  // namespace vextrel
