// Runs the built command as a separate process in a fresh temporary
// directory per case and compares standard output, standard error, the
// exit code and every file's bytes afterwards.
//
// VEXTREL_BIN names the command (default: the one built beside this test),
// VEXTREL_WRAPPER an optional runner placed before it, such as "wine" or
// "qemu-s390x", and VEXTREL_TARGET=windows adjusts the expectations to that
// platform's text line ends. Cases that need file permissions to hold run
// as nobody behind VEXTREL_UNPRIVILEGED_WRAPPER (default: setpriv), with a
// copy of the command that nobody can run. Cases that make file calls fail
// load VEXTREL_FAULTS_LIB (default: the one built beside this test) in front
// of the command; they run only where it can reach the command, so not
// under wine or qemu, nor when VEXTREL_STATIC says the command is linked
// statically.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/update_pool.h"
#include "long_lines.h"
#include "message_base.h"
#include "page_cache.h"
#include "run_command.h"
#include "temp_dir.h"

namespace vextrel {
namespace {

using namespace e2e;
namespace fs = std::filesystem;
using testing::message_base;
using testing::patterned_bytes;
using testing::with_le;
using testing::with_limits;
using testing::with_message_tossed;

// Creates the case's files and starts the command with the fault
// "pread:pause" (see faults.cc): returns once it stands still at its first
// read of a data file named fault*, holding whatever lock it holds, or
// after ten seconds.
Started start_paused(const fs::path& dir, const fs::path& capture, const Case& c) {
    for (const File& file : c.files)
        create(dir, file);
    const Started started = start_command(dir, capture, c, 0);
    for (int waited_ms = 0; !fs::exists(dir / "paused") && waited_ms < 10000; ++waited_ms)
        usleep(1000);
    return started;
}

const std::string header_a = message_base(1024, 1);
const std::string header_b = message_base(300, 2);
const std::string header_c = message_base(256, 3);

TEST(CommandLine, ChoosesTheConfigurationFile) {
    const std::string cfg = "EchoArea MY.ECHO msgs/myecho -$ -$m200 -$d30\n";
    const std::string line = " 200    0   30 MY.ECHO                   msgs/myecho\n";
    const File sqd = data("msgs/myecho.SQD", header_a, with_limits(header_a, 200, 0, 30));
    const File untouched = data("msgs/myecho.SQD", header_a);
    const Case cases[] = {
        {.title = "no argument reads Squish.cfg", .files = {config(cfg), sqd}, .out = report(line)},
        {.title = "no argument without Squish.cfg",
         .files = {config(cfg, "other.cfg"), untouched},
         .out = stopped("Error: Cannot open Squish.cfg\n"),
         .exit_code = 2},
        {.title = "-c names the file",
         .args = {"-cetc/squish.cfg"},
         .files = {config(cfg, "etc/squish.cfg"), sqd},
         .out = report(line)},
        {.title = "-C names the file",
         .args = {"-Cetc/squish.cfg"},
         .files = {config(cfg, "etc/squish.cfg"), sqd},
         .out = report(line)},
        {.title = "-c names a missing file",
         .args = {"-cnone.cfg"},
         .files = {config(cfg)},
         .out = stopped("Error: Cannot open none.cfg\n"),
         .exit_code = 2},
        {.title = "-c alone names the empty name",
         .args = {"-c"},
         .files = {config(cfg), untouched},
         .out = stopped("Error: Cannot open \n"),
         .exit_code = 2},
        {.title = "-c names a directory",
         .args = {"-cmsgs"},
         .files = {config(cfg), untouched},
         .out = stopped("Error: Cannot open msgs\n"),
         .exit_code = 2},
        {.title = "a name the system refuses is shown whole",
         .args = {"-c" + std::string(5000, 'n')},
         .out = stopped("Error: Cannot open " + std::string(5000, 'n') + "\n"),
         .exit_code = 2},
    };
    for (const Case& c : cases)
        run_case(c);
}

TEST(CommandLine, LongConfigurationNameIsUsedWhole) {
    // The first 259 characters of the name name another configuration.
    const std::string cut = std::string(200, 'd') + "/" + std::string(54, 'n') + ".cfg";
    run_case({.title = "a name longer than 259 characters",
              .args = {"-c" + cut + ".backup"},
              .files = {config("EchoArea CUT cut -$m1\n", cut),
                        config("EchoArea WHOLE whole -$m2\n", cut + ".backup"),
                        data("cut.SQD", header_a),
                        data("whole.SQD", header_b, with_limits(header_b, 2, 0, 0))},
              .out = report("   2    0    0 WHOLE                     whole\n")});
}

TEST(CommandLine, InvalidArgumentsPrintOnlyTheUsageError) {
    const std::vector<std::vector<std::string>> invalid = {
        {"-x"}, {"/c"}, {"Squish.cfg"}, {"-"}, {""}, {"-cSquish.cfg", "-cSquish.cfg"}, {"-c", "x"},
    };
    for (const auto& args : invalid) {
        run_case({.title = "invalid command line",
                  .args = args,
                  .files = {config("EchoArea A a -$m1\n"), data("a.SQD", header_a)},
                  .err = "\nInvalid parameter on command line !\n\n",
                  .exit_code = 1});
    }
}

TEST(Run, ReportsEveryAreaInConfigurationOrder) {
    const std::string cfg =
        "; Squish.cfg of a small point\n"
        "Origin Somewhere\n"
        "NetArea NETMAIL msgs/netmail -$m100\r\n"
        "EchoArea MISSING msgs/missing -$m1\n"
        "\tEchoArea\tSHORT\tmsgs/short\t-$s2\n"
        "EchoArea PLAIN msgs/plain\n"
        "EchoArea EXCLUDED msgs/excluded -$m9 -0\n"
        "BadArea BAD msgs/bad -$m-1 -$s3 -$d70000\n"
        "EchoArea NOT.A.FILE msgs/folder -$\n"
        "DupeArea DUPES msgs/dupes -$";  // no final line feed
    run_case({
        .title = "several areas with per-area errors in between",
        .files = {config(cfg), data("msgs/netmail.SQD", header_a, with_limits(header_a, 100, 0, 0)),
                  data("msgs/short.SQD", patterned_bytes(255)), data("msgs/plain.SQD", header_b),
                  data("msgs/excluded.SQD", header_b),
                  data("msgs/bad.SQD", header_b, with_limits(header_b, 4294967295u, 3, 4464)),
                  data("msgs/folder.SQD", "", std::nullopt, Kind::directory),
                  data("msgs/dupes.SQD", header_c, with_limits(header_c, 0, 0, 0))},
        .out = report(" 100    0    0 NETMAIL                   msgs/netmail\n"
                      "Error: cannot find msgs/missing\n"
                      "Error: cannot read msgs/short\n"
                      "4294967295    3 4464 BAD                       msgs/bad\n"
                      "Error: cannot find msgs/folder\n"
                      "   0    0    0 DUPES                     msgs/dupes\n"),
    });
}

TEST(Run, ConfigurationWithoutSelectedAreas) {
    run_case({.title = "no selected area",
              .files = {config("; nothing here\nEchoArea A msgs/a -f\nLocalArea B msgs/b -$m1\n"),
                        data("msgs/a.SQD", header_a), data("msgs/b.SQD", header_a)},
              .out = report("")});
    run_case({.title = "empty configuration", .files = {config("")}, .out = report("")});
}

TEST(Run, RunningTwiceLeavesTheHeadersAsAfterTheFirstRun) {
    run_case({.title = "running twice",
              .files = {config("EchoArea A a -$m10 -$s2 -$d7\nEchoArea B b -$m20\n"),
                        data("a.SQD", header_a, with_limits(header_a, 10, 2, 7)),
                        data("b.SQD", header_b, with_limits(header_b, 20, 0, 0))},
              .out = report("  10    2    7 A                         a\n"
                            "  20    0    0 B                         b\n"),
              .runs = 2});
}

// The run's threads hand each finished area to the report through a few
// atomic steps whose order matters; a hand-over lost once in many thousands
// leaves the report waiting for good. Many short runs of many areas, side
// by side, each under a time limit far beyond what it takes, show it as a
// run that never ends. (With the done flag stored and the awaited area read
// in relaxed order, about one run in 8,000 of these hung here.)
TEST(Run, ThousandsOfShortRunsAllEnd) {
    const std::string wrapper = environment("VEXTREL_WRAPPER");
    if (wrapper.find("wine") != std::string::npos || wrapper.find("valgrind") != std::string::npos)
        GTEST_SKIP() << "each start takes about a second here";
    constexpr int lanes = 8;
    // An emulator takes a tenth of a second or more to start each run.
    const int runs_per_lane = wrapper.empty() ? 500 : 50;
    std::string cfg;
    std::string lines;
    for (int i = 0; i < 300; ++i) {
        const std::string n = std::to_string(i);
        cfg += "EchoArea G" + n + " gone" + n + " -$m1\n";
        lines += "Error: cannot find gone" + n + "\n";
    }
    const Case c{.title = "300 areas without data files", .files = {config(cfg)},
                 .out = report(lines)};
    struct Lane {
        testing::TempDir dir;
        testing::TempDir capture;
        std::optional<Started> running;
        std::chrono::steady_clock::time_point started_at;
        int runs = 0;
    };
    std::vector<std::unique_ptr<Lane>> all;
    for (int i = 0; i < lanes; ++i) {
        all.push_back(std::make_unique<Lane>());
        for (const File& file : c.files)
            create(all.back()->dir.path(), file);
    }
    constexpr auto limit = std::chrono::seconds(60);
    int failures = 0;
    for (bool busy = true; busy && failures < 3;) {
        busy = false;
        for (const auto& lane : all) {
            if (lane->running && has_ended(*lane->running)) {
                const Outcome outcome = finish_command(*lane->running);
                lane->running.reset();
                if (outcome.exit_code != 0 || outcome.out != text_output(c.out)) {
                    ++failures;
                    ADD_FAILURE() << "run " << lane->runs << " ended with " << outcome.exit_code
                                  << " and printed\n" << outcome.out;
                }
            } else if (lane->running &&
                       std::chrono::steady_clock::now() - lane->started_at > limit) {
                ++failures;
                ADD_FAILURE() << "run " << lane->runs << " was still running after "
                              << limit.count() << " seconds, and was killed";
                kill(lane->running->pid, SIGKILL);
                (void)finish_command(*lane->running);
                lane->running.reset();
            }
            if (!lane->running && lane->runs < runs_per_lane) {
                lane->running = start_command(lane->dir.path(), lane->capture.path(), c, 0);
                lane->started_at = std::chrono::steady_clock::now();
                ++lane->runs;
            }
            busy = busy || lane->running.has_value();
        }
        usleep(200);
    }
    for (const auto& lane : all) {
        if (!lane->running)
            continue;
        kill(lane->running->pid, SIGKILL);
        (void)finish_command(*lane->running);
    }
}

TEST(Run, HeaderThatAlreadyHoldsTheLimitsKeepsItsModificationTime) {
    testing::TempDir dir;
    testing::TempDir capture;
    const std::string current = with_limits(header_a, 10, 2, 7);
    const Case c{.title = "one header current, one not",
                 .files = {config("EchoArea A a -$m10 -$s2 -$d7\nEchoArea B b -$m20\n"),
                           data("a.SQD", current), data("b.SQD", header_b)},
                 .out = report("  10    2    7 A                         a\n"
                               "  20    0    0 B                         b\n")};
    for (const File& file : c.files)
        create(dir.path(), file);
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 20);
    for (const char* name : {"a.SQD", "b.SQD"})
        fs::last_write_time(dir / name, long_ago);

    const Outcome outcome = finish_command(start_command(dir.path(), capture.path(), c, 0));
    EXPECT_EQ(outcome.exit_code, 0);
    expect_same("standard output", text_output(c.out), outcome.out);
    expect_same("a.SQD", current, testing::read_file(dir / "a.SQD"));
    expect_same("b.SQD", with_limits(header_b, 20, 0, 0), testing::read_file(dir / "b.SQD"));
    EXPECT_EQ(fs::last_write_time(dir / "a.SQD"), long_ago) << "a current header was written";
    EXPECT_GT(fs::last_write_time(dir / "b.SQD"), long_ago);
}

TEST(Run, TagsAndPathsAreNeverFormats) {
    run_case({.title = "format directives in tag and path",
              .files = {config("EchoArea %s%n%x %s%n%x -$m1\n"),
                        data("%s%n%x.SQD", header_a, with_limits(header_a, 1, 0, 0))},
              .out = report("   1    0    0 %s%n%x                    %s%n%x\n")});
}

TEST(Run, ReportThatCannotBeWrittenEndsWith3AfterEveryArea) {
    const std::string cfg = "EchoArea A a -$m1\nEchoArea B b -$m2\n";
    run_case({.title = "standard output on a full disk",
              .files = {config(cfg), data("a.SQD", header_a, with_limits(header_a, 1, 0, 0)),
                        data("b.SQD", header_b, with_limits(header_b, 2, 0, 0))},
              .err = "Error: cannot write standard output\n",
              .exit_code = 3,
              .stdout_to = "/dev/full"});
    // A run that ends for another reason keeps its own exit code.
    run_case({.title = "no configuration, and standard output on a full disk",
              .err = "Error: cannot write standard output\n",
              .exit_code = 2,
              .stdout_to = "/dev/full"});
}

TEST(Run, ReportThatNobodyReadsEndsWith3AfterEveryArea) {
    // Report lines long enough to fill a pipe several times over, so that
    // the reader is gone well before the report is all written.
    const std::string path = "msgs/" + std::string(120, 'p');
    const Installation installation = many_areas(2000, path, path, ".SQD");
    struct Row {
        const char* title;
        std::string pipe;  // the command that reads the report
        bool closed;
    };
    const Row rows[] = {
        {"| true", "true", false},
        {"| head -1", "head -1", false},
        {">&-", "", true},
    };
    for (const Row& row : rows) {
        run_case({.title = row.title,
                  .files = installation.files,
                  .err = "Error: cannot write standard output\n",
                  .exit_code = 3,
                  .stdout_pipe = row.pipe,
                  .stdout_closed = row.closed});
    }
}

TEST(DataFiles, PermissionsAndFileKinds) {
    run_case({.title = "read-only data file, run as an unprivileged user",
              .files = {config("EchoArea RO ro -$m5\nEchoArea RW rw -$m6\n"),
                        data("ro.SQD", header_a, std::nullopt, Kind::read_only),
                        data("rw.SQD", header_b, with_limits(header_b, 6, 0, 0))},
              .out = report("Error: cannot find ro\n"
                            "   6    0    0 RW                        rw\n"),
              .unprivileged = true});
    // Only a regular file is a data file: a device would take the write
    // and a FIFO would never answer.
    run_case({.title = "a device and a FIFO",
              .files = {config("EchoArea ZERO zero -$m5\nEchoArea FULL full -$m5\n"
                               "EchoArea PIPE pipe -$m5\nEchoArea NEXT next -$m6\n"),
                        data("zero.SQD", "/dev/zero", std::nullopt, Kind::symlink),
                        data("full.SQD", "/dev/full", std::nullopt, Kind::symlink),
                        data("pipe.SQD", "", std::nullopt, Kind::fifo),
                        data("next.SQD", header_b, with_limits(header_b, 6, 0, 0))},
              .out = report("Error: cannot read zero\n"
                            "Error: cannot read full\n"
                            "Error: cannot read pipe\n"
                            "   6    0    0 NEXT                      next\n")});
    // Their open answers "no such device or address" (ENXIO): it names
    // something that is there but is no file, not a file that is missing.
    // Windows has neither, and wine makes of them a file not found.
    if (windows_target())
        return;
    run_case({.title = "a socket, and the terminal of a run that has none",
              .files = {config("EchoArea SOCKET socket -$m5\nEchoArea TTY tty -$m5\n"
                               "EchoArea NEXT next -$m6\n"),
                        data("socket.SQD", "", std::nullopt, Kind::socket),
                        data("tty.SQD", "/dev/tty", std::nullopt, Kind::symlink),
                        data("next.SQD", header_b, with_limits(header_b, 6, 0, 0))},
              .out = report("Error: cannot read socket\n"
                            "Error: cannot read tty\n"
                            "   6    0    0 NEXT                      next\n"),
              .own_session = true});
}

TEST(DataFiles, OnlyAMessageBaseHeaderIsPatched) {
    namespace field = header_field;
    const std::string base = message_base(2048, 5);
    std::string text;
    while (text.size() < 600)
        text += "; areas of the point, kept beside the bases under a base's name\n";
    struct Row {
        const char* title;
        std::string before;
        bool patched;
    };
    const Row rows[] = {
        {"header length below 256", with_le(base, field::length, 255, 2), false},
        {"header length of 1024", with_le(base, field::length, 1024, 2), false},
        {"highest message unlike the count", with_le(base, field::highest, 7, 4), false},
        {"more than a million messages",
         with_le(with_le(with_le(base, field::messages, 1000001, 4), field::highest, 1000001, 4),
                 field::uid, 2000000, 4),
         false},
        {"more messages than uids", with_le(base, field::uid, 0, 4), false},
        {"no end frame", with_le(base, field::end_frame, 0, 4), false},
        {"first frame past the end", with_le(base, field::begin_frame, 2049, 4), false},
        {"last frame past the end", with_le(base, field::last_frame, 2049, 4), false},
        {"free frame past the end", with_le(base, field::free_frame, 2049, 4), false},
        {"last free frame past the end", with_le(base, field::last_free_frame, 2049, 4), false},
        {"a text file", text, false},
        {"a file of zeros", std::string(2048, '\0'), false},
        {"a new, empty base", testing::empty_message_base(), true},
    };
    for (const Row& row : rows) {
        const std::string line = row.patched ? "   7    8    9 BASE                      base\n"
                                             : "Error: cannot read base\n";
        run_case({.title = row.title,
                  .files = {config("EchoArea BASE base -$m7 -$s8 -$d9\nEchoArea NEXT next -$m6\n"),
                            data("base.SQD", row.before,
                                 row.patched ? with_limits(row.before, 7, 8, 9) : row.before),
                            data("next.SQD", header_b, with_limits(header_b, 6, 0, 0))},
                  .out = report(line + "   6    0    0 NEXT                      next\n")});
    }
}

// The pause in the update's read (see faults.cc) stands for the moment
// between its open and its write, when a pack may rename its new base over
// the old one.
TEST(DataFiles, BaseReplacedDuringTheUpdateGetsTheValues) {
    if (!faults_reach_the_command())
        GTEST_SKIP() << "the command can be paused only in a native, dynamically linked run";
    // A pack that takes no lock renames its new base over the old one while
    // the update reads; the new base has the values afterwards, also where
    // the old base had them already and nothing was written, on one thread,
    // which checks the name only after the read, and on several, which
    // check it under the lock too.
    for (const bool one_cpu : {false, true}) {
        for (const bool current : {false, true}) {
            testing::TempDir dir;
            testing::TempDir capture;
            const std::string old_base = current ? with_limits(header_a, 7, 0, 3) : header_a;
            const std::string title = std::string("rename over the base during the update") +
                                      (current ? ", its header already current" : "") +
                                      (one_cpu ? ", one CPU" : "");
            const Case c{.title = title.c_str(),
                         .files = {config("EchoArea FAULT fault -$m7 -$d3\nEchoArea NEXT next -$m6\n"),
                                   data("fault.SQD", old_base), data("packed.tmp", header_c),
                                   data("next.SQD", header_b)},
                         .out = report("   7    0    3 FAULT                     fault\n"
                                       "   6    0    0 NEXT                      next\n"),
                         .fault = "pread:pause",
                         .one_cpu = one_cpu};
            SCOPED_TRACE(c.title);
            const Started started = start_paused(dir.path(), capture.path(), c);
            ASSERT_TRUE(fs::exists(dir / "paused")) << "the command did not reach its read";
            fs::rename(dir / "packed.tmp", dir / "fault.SQD");
            fs::remove(dir / "paused");

            const Outcome outcome = finish_command(started);
            EXPECT_EQ(outcome.exit_code, 0);
            expect_same("standard output", c.out, outcome.out);
            expect_same("fault.SQD", with_limits(header_c, 7, 0, 3),
                        testing::read_file(dir / "fault.SQD"));
            expect_same("next.SQD", with_limits(header_b, 6, 0, 0),
                        testing::read_file(dir / "next.SQD"));
        }
    }
}

// `count` bytes of the file `name` from `offset` on.
std::string read_range(const fs::path& name, std::uint64_t offset, std::size_t count) {
    std::ifstream in(name, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string bytes(count, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

TEST(DataFiles, LargerThanTwoGiBAreUpdatedInPlace) {
    // Squish keeps 32-bit offsets, so a message base may grow to 4 GiB. A
    // 32-bit build without 64-bit file offsets cannot even open one over
    // 2 GiB. The files are sparse: a header, a hole and a tail.
    const std::uint64_t sizes[] = {(std::uint64_t{1} << 31) + 512, std::uint64_t{3} << 30,
                                   (std::uint64_t{1} << 32) - 1};
    const std::string tail = patterned_bytes(64, 4);
    for (const std::uint64_t size : sizes) {
        SCOPED_TRACE(size);
        testing::TempDir dir;
        testing::TempDir capture;
        const Case c{.title = "large data file",
                     .files = {config("EchoArea BIG big -$m5 -$s2 -$d9\n"),
                               data("big.SQD", header_a)},
                     .out = report("   5    2    9 BIG                       big\n")};
        for (const File& file : c.files)
            create(dir.path(), file);
        const fs::path big = dir.path() / "big.SQD";
        fs::resize_file(big, size - tail.size());
        {
            std::ofstream out(big, std::ios::binary | std::ios::app);
            out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
            ASSERT_TRUE(out.flush());
        }

        const Outcome outcome = finish_command(start_command(dir.path(), capture.path(), c, 0));
        EXPECT_EQ(outcome.exit_code, 0);
        expect_same("standard output", text_output(c.out), outcome.out);
        expect_same("standard error", "", outcome.err);
        expect_same("big.SQD's start", with_limits(header_a, 5, 2, 9),
                    read_range(big, 0, header_a.size()));
        expect_same("big.SQD's tail", tail, read_range(big, size - tail.size(), tail.size()));
        EXPECT_EQ(fs::file_size(big), size);
    }
}

TEST(DataFiles, WindowsDeviceNamesAreNeverDataFiles) {
    if (!windows_target())
        GTEST_SKIP() << "DOS device names are devices only on Windows";
    // COM1.SQD names the serial port, NUL.SQD the null device, whatever
    // folder stands before them; a pipe or a device in a namespace is no
    // file either, and none of them is opened.
    run_case({.title = "COM1, NUL, CON and LPT1, a pipe, \\\\?\\COM1",
              .files = {config("EchoArea MODEM COM1 -$m5\nEchoArea NULL NUL -$m5\n"
                               "EchoArea CONSOLE con -$m5\nEchoArea PRINTER LPT1 -$m5\n"
                               "EchoArea FOLDER msgs\\NUL -$m5\nEchoArea PIPE \\\\.\\pipe\\squish -$m5\n"
                               "EchoArea VERBATIM \\\\?\\COM1 -$m5\nEchoArea NEXT next -$m6\n"),
                        data("next.SQD", header_b, with_limits(header_b, 6, 0, 0))},
              .out = report("Error: cannot read COM1\n"
                            "Error: cannot read NUL\n"
                            "Error: cannot read con\n"
                            "Error: cannot read LPT1\n"
                            "Error: cannot read msgs\\NUL\n"
                            "Error: cannot read \\\\.\\pipe\\squish\n"
                            "Error: cannot read \\\\?\\COM1\n"
                            "   6    0    0 NEXT                      next\n")});
}

TEST(DataFiles, EveryFailingFileCallIsReportedAndTheRunGoesOn) {
    if (!faults_reach_the_command())
        GTEST_SKIP() << "file calls can be made to fail only in a native, dynamically linked run";
    const std::string before = message_base(600, 9);
    const std::string patched = with_limits(before, 7, 8, 9);
    // A write cut after 100 bytes carries the new skip field (offset 12)
    // and the old rest.
    const std::string cut_write = testing::with_le(before, header_field::skip, 8, 4);
    const std::string updated = "   7    8    9 FAULT                     fault\n";
    struct Row {
        const char* fault;
        std::string line;   // the report line or message for the area
        std::string after;  // the data file afterwards
    };
    const Row rows[] = {
        {"open:eacces", "Error: cannot find fault\n", before},
        {"open:eintr", updated, patched},
        // A file server that held the file for a client has let go.
        {"open:ewouldblock", updated, patched},
        // The system's table of open files was full for a moment: the area
        // waits for a descriptor, as for one of its own process's.
        {"open:enfile", updated, patched},
        {"fcntl:eintr", updated, patched},
        {"fcntl:eagain", updated, patched},
        // A file system without locks still gets its header written.
        {"fcntl:enosys", updated, patched},
        {"fcntl:eopnotsupp", updated, patched},
        // A lock that the system could not take is no lock: a tosser's own
        // lock fails there too, and the update must not write beside it.
        {"fcntl:enolck", "Error: cannot lock fault\n", before},
        {"fcntl:einval", "Error: cannot lock fault\n", before},
        // Refused once, where the next try would succeed: no program holds
        // the lock, so there is nothing to wait for, and no lock either.
        {"fcntl:enolck-first", "Error: cannot lock fault\n", before},
        {"fcntl:einval-first", "Error: cannot lock fault\n", before},
        {"pread:eintr", updated, patched},
        {"pread:short", updated, patched},
        {"pread:eio", "Error: cannot read fault\n", before},
        {"pread:zero", "Error: cannot read fault\n", before},
        // The base is packed anew at every try: the writes all go to files
        // that are gone, and the base that is left never gets them.
        {"pread:repack", "Error: cannot lock fault\n", before},
        {"pwrite:eintr", updated, patched},
        {"pwrite:short", updated, patched},
        {"pwrite:eio", "Error: cannot write fault\n", before},
        // A full disk takes no byte of the block.
        {"pwrite:enospc", "Error: cannot write fault\n", before},
        {"pwrite:short-enospc", "Error: cannot write fault\n", cut_write},
        // The block went to the file, but the system could not say it is there.
        {"close:eio", "Error: cannot write fault\n", patched},
        {"close:eintr", "Error: cannot write fault\n", patched},
    };
    // On one CPU a run has one thread, which checks a base's name only once,
    // after the write: a pack before the read must still be found there.
    for (const bool one_cpu : {false, true}) {
        for (const Row& row : rows) {
            const std::string title = std::string(row.fault) + (one_cpu ? ", one CPU" : "");
            run_case({.title = title.c_str(),
                      .files = {config("EchoArea FAULT fault -$m7 -$s8 -$d9\n"
                                       "EchoArea NEXT next -$m6\n"),
                                data("fault.SQD", before, row.after),
                                data("next.SQD", header_b, with_limits(header_b, 6, 0, 0))},
                      .out = report(row.line + "   6    0    0 NEXT                      next\n"),
                      .fault = row.fault,
                      .one_cpu = one_cpu});
        }
    }
}

// An open that finds the system without memory, or no descriptor free
// within the area's wait, ends the run with 255: nothing is written
// for the area and it gets no line, the area before it is updated and
// reported, and of the areas after it those under way are finished and
// reported while the rest are left alone. Which of them were under way
// depends on the threads, so each later file tells whether its line is due.
// The row without descriptors waits its whole wait out.
TEST(DataFiles, OpenWithoutMemoryOrDescriptorsEndsTheRunWith255) {
    if (!faults_reach_the_command())
        GTEST_SKIP() << "file calls can be made to fail only in a native, dynamically linked run";
    struct Row {
        const char* fault;
        bool one_cpu;
    };
    const Row rows[] = {
        {"open:enomem", false},
        {"open:enomem", true},
        {"open:emfile", false},
    };
    const Installation later = many_areas(4, "later", "later", ".SQD");
    for (const Row& row : rows) {
        const std::string title = std::string(row.fault) + (row.one_cpu ? ", one CPU" : "");
        SCOPED_TRACE(title);
        testing::TempDir dir;
        testing::TempDir capture;
        // many_areas gives the configuration last.
        for (std::size_t i = 0; i + 1 < later.files.size(); ++i)
            create(dir.path(), later.files[i]);
        create(dir.path(), config("EchoArea A a -$m1\nEchoArea FAULT fault -$m7 -$s8 -$d9\n" +
                                  later.files.back().bytes));
        create(dir.path(), data("a.SQD", header_a));
        create(dir.path(), data("fault.SQD", header_b));
        const Case c{.title = title.c_str(), .fault = row.fault, .one_cpu = row.one_cpu};
        const Outcome outcome = finish_command_within(
            start_command(dir.path(), capture.path(), c, 0), guard_over_waits);
        EXPECT_EQ(outcome.exit_code, 255);
        EXPECT_EQ(outcome.err, "");
        expect_same("a.SQD", with_limits(header_a, 1, 0, 0), testing::read_file(dir / "a.SQD"));
        expect_same("fault.SQD", header_b, testing::read_file(dir / "fault.SQD"));

        const std::vector<File> bases(later.files.begin(), later.files.end() - 1);
        expect_same("standard output",
                    banner + "   1    0    0 A                         a\n" +
                        lines_of_the_areas_updated(dir.path(), bases, later.lines) +
                        "Out of memory\n",
                    outcome.out);
    }
}

TEST(HeaderLock, WaitsForTheMessageBaseLock) {
    // The holder tosses a message into its copy of the header and writes
    // it back before it releases the lock: both changes must survive.
    const std::string tossed = with_message_tossed(header_a);
    run_case({.title = "lock held well within the wait",
              .files = {config("EchoArea BUSY busy -$m5 -$d9\n"),
                        data("busy.SQD", header_a, with_limits(tossed, 5, 0, 9))},
              .out = report("   5    0    9 BUSY                      busy\n"),
              .holders = {{"busy.SQD", well_within_the_wait}}});
}

TEST(HeaderLock, GivesUpAfterFiveSecondsAndGoesOn) {
    const std::string tossed = with_message_tossed(header_a);
    run_case({.title = "lock held past the wait",
              .files = {config("EchoArea BUSY busy -$m5\nEchoArea FREE free -$m6\n"),
                        data("busy.SQD", header_a, tossed),
                        data("free.SQD", header_b, with_limits(header_b, 6, 0, 0))},
              .out = report("Error: cannot lock busy\n"
                            "   6    0    0 FREE                      free\n"),
              .holders = {{"busy.SQD", until_the_run_ends}}});
}

// The system breaks a lease itself after a while: the cases of a lease held
// past the wait need it to outlast the wait and some more, twice the wait.
bool leases_outlast_the_wait() {
    std::ifstream break_time("/proc/sys/fs/lease-break-time");
    int seconds = 0;
    return (break_time >> seconds) && std::chrono::seconds(seconds) >= 2 * lock_wait;
}

const std::string leases_broken_early =
    "the system breaks leases within twice the command's wait of " +
    std::to_string(lock_wait.count()) + " ms";

// A file server holds a lease on the files that its clients have open (a
// Samba oplock, an NFSv4 delegation), and asks the client to let go when
// another process opens one for writing.
TEST(FileServer, WaitsForALeaseOnTheBaseToBeGivenUp) {
    if (windows_target())
        GTEST_SKIP() << "leases are a Linux file server's; the Windows case is a share mode";
    run_case({.title = "lease given up well within the wait",
              .files = {config("EchoArea HELD held -$m5 -$d9\nEchoArea NEXT next -$m6\n"),
                        data("held.SQD", header_a, with_limits(header_a, 5, 0, 9)),
                        data("next.SQD", header_b, with_limits(header_b, 6, 0, 0))},
              .out = report("   5    0    9 HELD                      held\n"
                            "   6    0    0 NEXT                      next\n"),
              .holders = {{"held.SQD", well_within_the_wait, true}}});
    if (!leases_outlast_the_wait())
        GTEST_SKIP() << leases_broken_early;
    run_case({.title = "lease held past the wait",
              .files = {config("EchoArea HELD held -$m5\nEchoArea NEXT next -$m6\n"),
                        data("held.SQD", header_a),
                        data("next.SQD", header_b, with_limits(header_b, 6, 0, 0))},
              .out = report("Error: cannot lock held\n"
                            "   6    0    0 NEXT                      next\n"),
              .holders = {{"held.SQD", until_the_run_ends, true}}});
}

TEST(HeaderLock, RunsAtOnceOverOneInstallationAgree) {
    testing::TempDir dir;
    testing::TempDir capture;
    std::string cfg;
    std::string lines;
    std::vector<File> files;
    for (int i = 0; i < 40; ++i) {
        const std::string name = "area" + std::to_string(i);
        const unsigned max = 100u + static_cast<unsigned>(i);
        cfg += "EchoArea " + name + " " + name + " -$m" + std::to_string(max) + " -$d30\n";
        char line[80];
        std::snprintf(line, sizeof line, "%4u    0   30 %-25s %s\n", max, name.c_str(), name.c_str());
        lines += line;
        const std::string before = message_base(2048, static_cast<unsigned>(i));
        files.push_back(data(name + ".SQD", before, with_limits(before, max, 0, 30)));
    }
    files.push_back(config(cfg));
    for (const File& file : files)
        create(dir.path(), file);

    const Case c{.title = "concurrent runs", .files = files, .out = report(lines)};
    // Under wine every file call of every run goes through the one wine
    // server of the prefix, which the suite's other cases use too: with 8
    // runs at once beside them, it kept their locks past the wait, and
    // with 4, once each run also checked the name after a read that found
    // the header current (three calls of that server more under the lock),
    // it did so in two fresh-clone runs of the whole suite.
    const int at_once = windows_target() ? 3 : 8;
    std::vector<Started> runs;
    for (int i = 0; i < at_once; ++i)
        runs.push_back(start_command(dir.path(), capture.path(), c, i));
    for (const Started& started : runs) {
        const Outcome outcome = finish_command(started);
        EXPECT_EQ(outcome.exit_code, 0);
        expect_same("standard output", text_output(c.out), outcome.out);
    }
    for (const File& file : files)
        expect_same(file.name.c_str(), file.after.value_or(file.bytes), testing::read_file(dir / file.name));
}

// Runs vextrel_hold_lock --probe on `name`: 0 when it took the lock, 3
// when another process holds it.
int probe_lock(const fs::path& dir, const std::string& name) {
    return wait_for(spawn({VEXTREL_HOLD_LOCK_BIN, "--probe", (dir / name).string()}, dir,
                          {"/dev/null"}, "/dev/null"));
}

TEST(HeaderLock, TosserFindsTheHeaderLockedWhileTheUpdateHoldsIt) {
    if (!faults_reach_the_command())
        GTEST_SKIP() << "the command can be paused only in a native, dynamically linked run";
    testing::TempDir dir;
    testing::TempDir capture;
    // The update stops at its read of the header, with the lock taken.
    const Case c{.title = "update paused under its lock",
                 .files = {config("EchoArea FAULT fault -$m7 -$d3\n"),
                           data("fault.SQD", header_a, with_limits(header_a, 7, 0, 3))},
                 .out = report("   7    0    3 FAULT                     fault\n"),
                 .fault = "pread:pause"};
    const Started started = start_paused(dir.path(), capture.path(), c);
    ASSERT_TRUE(fs::exists(dir / "paused")) << "the command did not reach its read";

    EXPECT_EQ(probe_lock(dir.path(), "fault.SQD"), 3) << "a tosser could take the header";
    fs::remove(dir / "paused");
    const Outcome outcome = finish_command(started);
    EXPECT_EQ(outcome.exit_code, 0);
    expect_same("standard output", c.out, outcome.out);
    expect_same("file", *c.files[1].after, testing::read_file(dir / "fault.SQD"));
    EXPECT_EQ(probe_lock(dir.path(), "fault.SQD"), 0) << "the lock outlived the run";
}

// Runs with the data files out of the cache, where the waits of many areas
// overlap; every result must be the one of a run over cached files.
TEST(ColdRun, GivesTheResultsOfAWarmRun) {
    const Installation exact = many_areas(300, "msgs/area", "msgs/area", ".SQD");
    run_case({.title = "300 areas", .files = exact.files, .out = report(exact.lines), .cold = true});
    const Installation lower = many_areas(300, "Msgs/Area", "MSGS/area", ".sqd");
    run_case({.title = "300 areas stored in another letter case",
              .files = lower.files,
              .out = report(lower.lines),
              .cold = true});

    const std::string tossed = with_message_tossed(header_b);
    run_case({.title = "one file twice, failures and a held lock among cold areas",
              .files = {config("EchoArea A a -$m1 -$d4\n"
                               "EchoArea GONE gone -$m2\n"
                               "EchoArea PIPE pipe -$m3\n"
                               "EchoArea DEV dev -$m4\n"
                               "EchoArea BUSY busy -$m5\n"
                               "EchoArea AGAIN a -$m7 -$s1\n"),
                        data("a.SQD", header_a, with_limits(header_a, 7, 1, 0)),
                        data("pipe.SQD", "", std::nullopt, Kind::fifo),
                        data("dev.SQD", "/dev/zero", std::nullopt, Kind::symlink),
                        data("busy.SQD", header_b, with_limits(tossed, 5, 0, 0))},
              .out = report("   1    0    4 A                         a\n"
                            "Error: cannot find gone\n"
                            "Error: cannot read pipe\n"
                            "Error: cannot read dev\n"
                            "   5    0    0 BUSY                      busy\n"
                            "   7    1    0 AGAIN                     a\n"),
              .holders = {{"busy.SQD", well_within_the_wait}},
              .cold = true});
}

struct Reach {
    int area;     // this area's line
    int earlier;  // leads to the data file of this earlier area
    Alias alias;
};

// `count` areas with limits of their own, each with its data file
// msgs/area<n>.SQD, except the `reaches`, whose lines lead to an earlier
// area's file under another name. Every file ends with the limits of the
// last line that reaches it, as in one pass over the lines in turn.
Installation reaching_earlier_files(int count, const std::vector<Reach>& reaches) {
    std::map<int, Reach> reach_of;
    for (const Reach& reach : reaches)
        reach_of.emplace(reach.area, reach);
    std::vector<int> last_line(static_cast<std::size_t>(count));
    Installation installation;
    std::string cfg;
    std::vector<File> links = {data("linked", "msgs", std::nullopt, Kind::symlink)};
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        const auto reach = reach_of.find(i);
        const int file = reach == reach_of.end() ? i : reach->second.earlier;
        const std::string path = reach == reach_of.end() ? "msgs/area" + n
                                                         : alias_path(reach->second.alias, file);
        if (reach != reach_of.end() && reach->second.alias == Alias::hard_link)
            links.push_back(data(path + ".SQD", "msgs/area" + std::to_string(file) + ".SQD",
                                 std::nullopt, Kind::hard_link));
        last_line[static_cast<std::size_t>(file)] = i;
        const unsigned max = 100u + static_cast<unsigned>(i);
        cfg += "EchoArea AREA" + n + " " + path + " -$m" + std::to_string(max) + " -$s" +
               std::to_string(i % 7) + " -$d" + std::to_string(i % 50) + "\n";
        char line[96];
        std::snprintf(line, sizeof line, "%4u %4u %4u %-25s %s\n", max, i % 7, i % 50,
                      ("AREA" + n).c_str(), path.c_str());
        installation.lines += line;
    }
    for (int i = 0; i < count; ++i) {
        if (reach_of.count(i) != 0)
            continue;
        const int last = last_line[static_cast<std::size_t>(i)];
        const std::string before = message_base(1024, static_cast<unsigned>(i) + 10);
        installation.files.push_back(
            data("msgs/area" + std::to_string(i) + ".SQD", before,
                 with_limits(before, 100u + static_cast<unsigned>(last),
                             static_cast<unsigned>(last % 7), static_cast<unsigned>(last % 50))));
    }
    // Made after the files they lead to; a hard link made twice would fail.
    std::sort(links.begin(), links.end(), [](const File& a, const File& b) { return a.name < b.name; });
    links.erase(std::unique(links.begin(), links.end(),
                            [](const File& a, const File& b) { return a.name == b.name; }),
                links.end());
    installation.files.insert(installation.files.end(), links.begin(), links.end());
    installation.files.push_back(config(cfg));
    return installation;
}

// Two lines that lead to one file are updated in either order by the run's
// threads, or one while the other waits for the file's lock: the later
// line's limits must be what the file keeps, at any distance in the
// configuration, within the areas the run has in hand and beyond.
TEST(OneFileTwice, TheLaterLineWinsUnderEveryNameAtEveryDistance) {
    const int window = static_cast<int>(window_areas);
    const int distances[] = {1, 2, window - 1, window, window + 1};
    for (const Alias alias : every_alias) {
        std::vector<Reach> reaches;
        int earlier = 10;
        for (const int distance : distances) {
            reaches.push_back({earlier + distance, earlier, alias});
            earlier += 10;
        }
        const Installation installation = reaching_earlier_files(earlier + window + 20, reaches);
        run_case({.title = alias_title(alias),
                  .files = installation.files,
                  .out = report(installation.lines)});
    }
}

// Every second line leads to an earlier line's file under another name, at
// distances up to past the areas the run has in hand.
TEST(OneFileTwice, FiveThousandAreasHalfOfThemReachingEarlierFiles) {
    std::vector<Reach> reaches;
    for (int k = 1; k < 2500; ++k) {
        const int area = 2 * k + 1;
        const int back = 1 + 2 * ((k * 37) % 800);
        reaches.push_back({area, std::max(0, area - back - 1) / 2 * 2, every_alias[k % 5]});
    }
    const Installation installation = reaching_earlier_files(5000, reaches);
    run_case({.title = "warm", .files = installation.files, .out = report(installation.lines)});
    run_case({.title = "cold",
              .files = installation.files,
              .out = report(installation.lines),
              .cold = true});
}

// A pack that takes no lock renames a copy over the base just after the
// earlier line wrote it and before that line checks its name, and the later
// line, through a symlink, opens the copy meanwhile (faults.cc's
// pwrite:pack-unlocked holds its open back until then). The earlier line
// starts over in the copy, and the later line must still write it last.
TEST(OneFileTwice, PackWithoutALockAfterTheEarlierLinesWriteStillLeavesTheLaterLinesValues) {
    if (!faults_reach_the_command())
        GTEST_SKIP() << "file calls can be made to fail only in a native, dynamically linked run";
    run_case({.title = "pack between the earlier line's write and its check",
              .files = {config("EchoArea P fault -$m1\nEchoArea Q faultlate -$m2\n"),
                        data("fault.SQD", header_a, with_limits(header_a, 2, 0, 0)),
                        data("faultlate.SQD", "fault.SQD", std::nullopt, Kind::symlink)},
              .out = report("   1    0    0 P                         fault\n"
                            "   2    0    0 Q                         faultlate\n"),
              .fault = "pwrite:pack-unlocked"});
}

// A lock held on an early area while the areas after it are done: its line
// still comes first, after its wait, and the later ones follow in order.
TEST(HeaderLock, HeldOnAnEarlyAreaWhileLaterOnesFinish) {
    const Installation later = many_areas(200, "msgs/area", "msgs/area", ".SQD");
    // many_areas gives the configuration last.
    std::vector<File> files(later.files.begin(), later.files.end() - 1);
    files.push_back(config("EchoArea BUSY busy -$m5 -$d9\n" + later.files.back().bytes));
    const std::string tossed = with_message_tossed(header_a);
    files.push_back(data("busy.SQD", header_a, with_limits(tossed, 5, 0, 9)));
    run_case({.title = "lock given up well within the wait",
              .files = files,
              .out = report("   5    0    9 BUSY                      busy\n" + later.lines),
              .holders = {{"busy.SQD", well_within_the_wait}}});
    files.back() = data("busy.SQD", header_a, tossed);
    run_case({.title = "lock held past the wait",
              .files = files,
              .out = report("Error: cannot lock busy\n" + later.lines),
              .holders = {{"busy.SQD", until_the_run_ends}}});
}

// Where a case sends the command's report, to watch its lines come.
enum class Output { terminal, pipe, file };

const char* name_of(Output output) {
    switch (output) {
    case Output::terminal:
        return "to a terminal";
    case Output::pipe:
        return "through a pipe";
    case Output::file:
        return "into a file";
    }
    return "";
}

const Output every_output[] = {Output::terminal, Output::pipe, Output::file};

// The command's report as a case watches it come: read from a terminal or
// a pipe as the command writes it, or from the file it writes into.
class WatchedReport {
  public:
    // Starts the command of `c` with its report going to `output`: to a
    // terminal set raw, so that it shows the bytes as the command wrote
    // them. started() is false when none could be had.
    WatchedReport(Output output, const fs::path& dir, const fs::path& capture, const Case& c)
        : file_((capture / "report").string()) {
        Stream out{file_};
        int end = -1;  // the command's end of a terminal or a pipe
        if (output == Output::terminal) {
            termios mode{};
            if (openpty(&read_from_, &end, nullptr, nullptr, nullptr) != 0)
                return;
            tcgetattr(end, &mode);
            cfmakeraw(&mode);
            if (tcsetattr(end, TCSANOW, &mode) != 0) {
                close(end);
                return;
            }
        } else if (output == Output::pipe) {
            int ends[2];
            if (pipe2(ends, O_CLOEXEC) != 0)
                return;
            read_from_ = ends[0];
            end = ends[1];
        }
        if (end >= 0)
            out = Stream{"", end};
        pid_ = spawn(command_words(c, capture), dir, out, (capture / "stderr").string(),
                     command_settings(c));
        if (end >= 0)
            close(end);
    }
    ~WatchedReport() {
        if (read_from_ >= 0)
            close(read_from_);
    }
    WatchedReport(const WatchedReport&) = delete;
    WatchedReport& operator=(const WatchedReport&) = delete;

    bool started() const { return pid_ >= 0; }
    pid_t pid() const { return pid_; }
    // All of the report read so far.
    const std::string& shown() const { return shown_; }

    // Reads the report until it holds `awaited`, the command has ended, or
    // guard_over_waits has passed; true when it holds `awaited`.
    bool read_until(const std::string& awaited) {
        const auto give_up_at = std::chrono::steady_clock::now() + guard_over_waits;
        for (;;) {
            const bool ended = !read_more();
            if (shown_.find(awaited) != std::string::npos)
                return true;
            if (ended || std::chrono::steady_clock::now() >= give_up_at)
                return false;
        }
    }

    // Whether the command is still running; it is left to wait_for().
    bool running() const {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid != pid_;
    }

  private:
    // Reads what came within a tenth of a second; false once no more can
    // come.
    bool read_more() {
        if (read_from_ < 0) {
            const bool was_running = running();
            shown_ = testing::read_file(file_);
            if (was_running)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return was_running;
        }
        pollfd ready{read_from_, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0)
            return true;
        char bytes[4096];
        const ssize_t got = read(read_from_, bytes, sizeof bytes);
        if (got <= 0)
            return false;  // the end of a pipe, or EIO: the command closed its terminal
        shown_.append(bytes, static_cast<std::size_t>(got));
        return true;
    }

    const std::string file_;
    int read_from_ = -1;  // the case's end of a terminal or a pipe
    pid_t pid_ = -1;
    std::string shown_;
};

// Whether a case can watch the report go to `output` here; says why not.
bool can_watch(Output output) {
    if (output == Output::terminal && windows_target()) {
        std::cout << "skipped " << name_of(output)
                  << ": wine stands between the command and the terminal\n";
        return false;
    }
    return true;
}

// The first `count` lines of `lines`.
std::string first_lines(const std::string& lines, int count) {
    std::size_t end = 0;
    for (int i = 0; i < count; ++i)
        end = lines.find('\n', end) + 1;
    return lines.substr(0, end);
}

// Two lines on one base that another process holds, by its header lock or
// as a file server holds it for a client: the second waits for the first,
// which gives up after its wait, and then waits a whole wait of its own.
// The wait for the first line is the run's own and never counts against
// it.
TEST(OwnAreas, LineAfterOneThatGaveUpStillWaitsItsOwnFiveSeconds) {
    struct Row {
        const char* title;
        bool lease;
    };
    const Row rows[] = {
        {"two lines on a base whose header lock is held", false},
        {"two lines on a base that a file server holds", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        // The last row.
        if (row.lease && !leases_outlast_the_wait())
            GTEST_SKIP() << leases_broken_early;
        testing::TempDir dir;
        testing::TempDir capture;
        create(dir.path(), config("EchoArea FIRST busy -$m5\nEchoArea SECOND busy -$m6\n"));
        create(dir.path(), data("busy.SQD", header_a));
        const Holder holder{"busy.SQD", until_the_run_ends, row.lease};
        const pid_t holding = start_holder(dir.path(), capture.path(), holder);
        const Case c{.title = row.title};
        WatchedReport report(Output::pipe, dir.path(), capture.path(), c);
        ASSERT_TRUE(report.started());
        EXPECT_TRUE(report.read_until(text_output("Error: cannot lock busy\n")))
            << "the first line never gave up";
        // A second line whose wait ran out with the first's gives up at once;
        // this one keeps waiting, for a fifth of its wait here and the rest
        // to spare.
        std::this_thread::sleep_for(well_within_the_wait);
        fs::remove(ready_file(capture.path(), holder));
        report.read_until(text_output("\ndone.\n"));
        EXPECT_EQ(wait_for(report.pid()), 0);
        EXPECT_EQ(wait_for(holding), 0);
        const std::string lines = "Error: cannot lock busy\n"
                                  "   6    0    0 SECOND                    busy\n";
        expect_same("report", text_output(vextrel::e2e::report(lines)), report.shown());
        // The header lock's holder tosses a message as it lets go.
        const std::string held = row.lease ? header_a : with_message_tossed(header_a);
        expect_same("busy.SQD", with_limits(held, 6, 0, 0), testing::read_file(dir / "busy.SQD"));
    }
}

// Each line appears as soon as its area and every area before it are
// done, whatever the report goes to: a lock held on a later area holds back
// its own line and those after it, never the lines before it, and those
// come whole, however many there are.
TEST(HeaderLock, LinesBeforeAHeldAreaAppearWhileItWaits) {
    // More than a pipe's or a file's block of lines before the held one.
    const Installation areas = many_areas(300, "area", "area", ".SQD");
    const std::string free_lines = first_lines(areas.lines, 299);
    for (const Output output : every_output) {
        SCOPED_TRACE(name_of(output));
        if (!can_watch(output))
            continue;
        testing::TempDir dir;
        testing::TempDir capture;
        for (const File& file : areas.files)
            create(dir.path(), file);
        const Holder holder{"area299.SQD", until_the_run_ends};
        const pid_t holding = start_holder(dir.path(), capture.path(), holder);
        WatchedReport report(output, dir.path(), capture.path(), {.title = "lock held on the last area"});
        ASSERT_TRUE(report.started()) << "no terminal";
        EXPECT_TRUE(report.read_until(text_output(free_lines)))
            << "the lines before the held area did not appear while it waited";
        EXPECT_EQ(report.shown(), text_output(banner + free_lines))
            << "the report is not the lines before the held area, whole";
        fs::remove(ready_file(capture.path(), holder));
        report.read_until(text_output("\ndone.\n"));
        EXPECT_EQ(wait_for(report.pid()), 0);
        EXPECT_EQ(wait_for(holding), 0);
        // The held area is updated once the lock goes, or given up after its
        // wait on a machine slow enough.
        const std::string outcomes[] = {
            text_output(vextrel::e2e::report(areas.lines)),
            text_output(vextrel::e2e::report(free_lines + "Error: cannot lock area299\n"))};
        EXPECT_TRUE(report.shown() == outcomes[0] || report.shown() == outcomes[1])
            << report.shown();
    }
}

// The same for an area that is slow on its file and the areas after it
// that wait for it: the line before them appears while they wait, not once
// the areas after it are done. The slow read holds until the case lets it
// go, or for twice the wait, long past the line's appearance.
TEST(HeaderLock, LinesBeforeASlowAreaAppearWhileItReads) {
    if (!faults_reach_the_command())
        GTEST_SKIP() << "data files can be made slow only in a native, dynamically linked run";
    std::string cfg = "EchoArea FIRST first -$m1\n";
    for (int i = 0; i < 70; ++i)
        cfg += "EchoArea SLOW" + std::to_string(i) + " fault -$m" + std::to_string(i + 2) + "\n";
    const std::string first = "   1    0    0 FIRST                     first\n";
    for (const Output output : every_output) {
        SCOPED_TRACE(name_of(output));
        testing::TempDir dir;
        testing::TempDir capture;
        create(dir.path(), config(cfg));
        create(dir.path(), data("first.SQD", header_a));
        create(dir.path(), data("fault.SQD", header_b));
        WatchedReport report(output, dir.path(), capture.path(),
                             {.title = "the first read of fault.SQD pauses", .fault = "pread:pause"});
        ASSERT_TRUE(report.started()) << "no terminal";
        EXPECT_TRUE(report.read_until(first)) << "the first line never appeared";
        EXPECT_EQ(report.shown(), banner + first) << "the first line waited for the slow read";
        EXPECT_EQ(testing::read_file(dir / "fault.SQD"), header_b)
            << "the first line waited for the slow read";
        fs::remove(dir / "paused");
        report.read_until("\ndone.\n");
        EXPECT_EQ(wait_for(report.pid()), 0);
        EXPECT_EQ(report.shown().substr(0, banner.size() + first.size()), banner + first);
        expect_same("fault.SQD", with_limits(header_b, 71, 0, 0),
                    testing::read_file(dir / "fault.SQD"));
    }
}

// A configuration that comes through a pipe and pauses part way, as one
// that a program writes or a slow file server sends: the areas before the
// pause are updated and their lines come while the read waits, and so do
// those of an area that another program held until then.
TEST(ReportAsItGoes, LinesComeWhileTheConfigurationPauses) {
    const Installation before = many_areas(20, "before", "before", ".SQD");
    const Installation after = many_areas(5, "after", "after", ".SQD");
    const std::string held_line = "   9    0    0 HELD                      held\n";
    const std::string before_cfg = before.files.back().bytes;
    const std::string after_cfg = after.files.back().bytes;
    for (const Output output : every_output) {
        SCOPED_TRACE(name_of(output));
        if (!can_watch(output))
            continue;
        testing::TempDir dir;
        testing::TempDir capture;
        for (const Installation* areas : {&before, &after})
            for (std::size_t i = 0; i + 1 < areas->files.size(); ++i)
                create(dir.path(), areas->files[i]);
        create(dir.path(), data("held.SQD", header_a));
        ASSERT_EQ(mkfifo((dir / "Squish.cfg").c_str(), 0644), 0);
        const Holder holder{"held.SQD", until_the_run_ends};
        const pid_t holding = start_holder(dir.path(), capture.path(), holder);
        WatchedReport report(output, dir.path(), capture.path(), {.title = "configuration through a pipe"});
        ASSERT_TRUE(report.started()) << "no terminal";
        // Opened once the command opens its end.
        const int config_pipe = open((dir / "Squish.cfg").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(config_pipe, 0);
        const std::string first_part = "EchoArea HELD held -$m9\n" + before_cfg;
        ASSERT_EQ(write(config_pipe, first_part.data(), first_part.size()),
                  static_cast<ssize_t>(first_part.size()));
        // The held area's line comes first, so that nothing appears until it
        // is done: the lines before the pause appear once the other program
        // lets go, while the rest of the configuration has not come.
        std::this_thread::sleep_for(well_within_the_wait);
        fs::remove(ready_file(capture.path(), holder));
        EXPECT_TRUE(report.read_until(text_output(held_line + before.lines)))
            << "the lines before the pause did not come while it lasted";
        EXPECT_TRUE(report.running());
        EXPECT_EQ(report.shown(), text_output(banner + held_line + before.lines));
        ASSERT_EQ(write(config_pipe, after_cfg.data(), after_cfg.size()),
                  static_cast<ssize_t>(after_cfg.size()));
        close(config_pipe);
        report.read_until(text_output("\ndone.\n"));
        EXPECT_EQ(wait_for(report.pid()), 0);
        EXPECT_EQ(wait_for(holding), 0);
        EXPECT_EQ(report.shown(),
                  text_output(vextrel::e2e::report(held_line + before.lines + after.lines)));
        expect_same("held.SQD", with_limits(with_message_tossed(header_a), 9, 0, 0),
                    testing::read_file(dir / "held.SQD"));
    }
}

// A run stopped part way, by `timeout`, a shutdown or a kill, while a base
// is held: its log holds the banner and every line before the held area,
// each whole, as the sysop's record of what the run changed.
TEST(ReportAsItGoes, RunStoppedPartWayLeavesEveryLineReportedWhole) {
    const Installation areas = many_areas(300, "area", "area", ".SQD");
    const std::string free_lines = first_lines(areas.lines, 299);
    struct Row {
        const char* title;
        int signal;
    };
    const Row rows[] = {{"stopped by SIGTERM, as timeout and a shutdown stop it", SIGTERM},
                        {"stopped by SIGINT, as Ctrl-C stops it", SIGINT},
                        {"killed by SIGKILL", SIGKILL}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        // Wine turns SIGINT into Ctrl-C only for a program on a console of
        // its own; this one has none, and runs on to the end.
        if (row.signal == SIGINT && windows_target()) {
            std::cout << "skipped " << row.title << ": wine does not pass SIGINT on to a "
                      << "program without a console\n";
            continue;
        }
        testing::TempDir dir;
        testing::TempDir capture;
        for (const File& file : areas.files)
            create(dir.path(), file);
        const Holder holder{"area299.SQD", until_the_run_ends};
        const pid_t holding = start_holder(dir.path(), capture.path(), holder);
        WatchedReport report(Output::file, dir.path(), capture.path(), {.title = row.title});
        ASSERT_TRUE(report.started());
        EXPECT_TRUE(report.read_until(text_output(free_lines)))
            << "the lines before the held area were not in the log while it waited";
        const bool stopped_part_way = report.running();
        kill(report.pid(), row.signal);
        EXPECT_EQ(wait_for(report.pid()), 128 + row.signal);
        fs::remove(ready_file(capture.path(), holder));
        EXPECT_EQ(wait_for(holding), 0);
        EXPECT_TRUE(stopped_part_way) << "the run had ended before the lines were in the log";
        expect_same("log", text_output(banner + free_lines),
                    testing::read_file(capture / "report"));
        // The lines are those of the bases written.
        expect_same("area298.SQD", *areas.files[298].after, testing::read_file(dir / "area298.SQD"));
    }
}

TEST(LetterCase, ConfigurationNameMatchesWithoutRegardToCase) {
    const std::string cfg = "EchoArea A msgs/a -$m3\nEchoArea GONE msgs/Gone -$\n";
    const std::string lines =
        "   3    0    0 A                         msgs/a\n"
        "Error: cannot find msgs/Gone\n";
    const File sqd = data("msgs/a.SQD", header_a, with_limits(header_a, 3, 0, 0));
    run_case({.title = "stored as SQUISH.CFG", .files = {config(cfg, "SQUISH.CFG"), sqd},
              .out = report(lines)});
    run_case({.title = "stored as squish.cfg", .files = {config(cfg, "squish.cfg"), sqd},
              .out = report(lines)});
    run_case({.title = "-c with a folder stored in another case",
              .args = {"-cSquish/Squish.Cfg"},
              .files = {config(cfg, "SQUISH/squish.cfg"), sqd},
              .out = report(lines)});
}

TEST(LetterCase, AreaPathsMatchWithoutRegardToCase) {
    run_case({.title = "folder, file and extension in other cases",
              .files = {config("EchoArea ONE MSGS/MyEcho -$m1\n"
                               "EchoArea TWO Msgs/Other -$m2\n"
                               "EchoArea THREE msgs/third -$m3\n"),
                        data("msgs/myecho.sqd", header_a, with_limits(header_a, 1, 0, 0)),
                        data("msgs/OTHER.Sqd", header_b, with_limits(header_b, 2, 0, 0)),
                        data("msgs/THIRD.SQD", header_c, with_limits(header_c, 3, 0, 0))},
              .out = report("   1    0    0 ONE                       MSGS/MyEcho\n"
                            "   2    0    0 TWO                       Msgs/Other\n"
                            "   3    0    0 THREE                     msgs/third\n")});
    if (!windows_target()) {
        // The system takes ".." after a symlinked folder from where the link
        // leads, not from where the link is; Windows takes it from the name.
        run_case({.title = "a symlinked folder and .. after it",
                  .files = {config("EchoArea UP link/../MSGS2/Area -$m5\n"),
                            data("d0/inner/keep", ""), data("link", "d0/inner", std::nullopt, Kind::symlink),
                            data("d0/Msgs2/area.sqd", header_a, with_limits(header_a, 5, 0, 0)),
                            data("msgs2/area.sqd", header_b)},
                  .out = report("   5    0    0 UP                        link/../MSGS2/Area\n")});
    }
    run_case({.title = "two folders down and two .. back up",
              .files = {config("EchoArea BACK d1/d2/../../MSGS/Area -$m6\n"),
                        data("d1/d2/keep", ""),
                        data("msgs/area.sqd", header_a, with_limits(header_a, 6, 0, 0))},
              .out = report("   6    0    0 BACK                      d1/d2/../../MSGS/Area\n")});
    // The longest name a folder can hold, 255 bytes with the extension.
    const std::string longest(251, 'A');
    run_case({.title = "a name of the longest length, stored in lower case",
              .files = {config("EchoArea LONG " + longest + " -$m4\n"),
                        data(std::string(251, 'a') + ".sqd", header_a,
                             with_limits(header_a, 4, 0, 0))},
              .out = report("   4    0    0 LONG                      " + longest + "\n")});
}

TEST(LetterCase, NamesThatDifferOnlyInCaseAreNeverGuessed) {
    if (windows_target())
        GTEST_SKIP() << "Windows cannot store two names that differ only in case";
    const std::string cfg = "EchoArea A msgs/a -$m3\nEchoArea GONE msgs/Gone -$\n";
    run_case({.title = "two stored configuration names, neither exact",
              .files = {config(cfg, "SQUISH.CFG"), config(cfg, "squish.cfg"),
                        data("msgs/a.SQD", header_a)},
              .out = stopped("Error: Cannot open Squish.cfg\n"),
              .exit_code = 2});
    run_case({.title = "an exact name beside a twin",
              .files = {config("EchoArea TWIN msgs/twin -$m4\n"),
                        data("msgs/twin.SQD", header_a, with_limits(header_a, 4, 0, 0)),
                        data("msgs/TWIN.SQD", header_b), data("msgs/twin.sqd", header_c)},
              .out = report("   4    0    0 TWIN                      msgs/twin\n")});
    run_case({.title = "twins and no exact name",
              .files = {config("EchoArea PAIR msgs/Pair -$m5\nEchoArea NEXT msgs/next -$m6\n"),
                        data("msgs/pair.sqd", header_a), data("msgs/PAIR.SQD", header_b),
                        data("msgs/next.sqd", header_c, with_limits(header_c, 6, 0, 0))},
              .out = report("Error: cannot find msgs/Pair\n"
                            "   6    0    0 NEXT                      msgs/next\n")});
    run_case({.title = "twin folders and no exact one",
              .files = {config("EchoArea A Msgs/a -$m5\n"), data("msgs/a.SQD", header_a),
                        data("MSGS/a.SQD", header_b)},
              .out = report("Error: cannot find Msgs/a\n")});
}

TEST(Configuration, ReadErrorAtTheFirstByte) {
    // /proc/self/mem opens and then fails at its first read.
    run_case({.title = "read error",
              .args = {"-c/proc/self/mem"},
              .out = stopped("Error: cannot read /proc/self/mem\n"),
              .exit_code = 2});
}

TEST(Configuration, ReadErrorIsReportedAfterTheAreasBeforeIt) {
    if (!faults_reach_the_command())
        GTEST_SKIP() << "file calls can be made to fail only in a native, dynamically linked run";
    const std::string first = "EchoArea A a -$m1\n";
    run_case({.title = "read error after the first area line",
              .args = {"-cfault.cfg"},
              .files = {config(first + "EchoArea B b -$m2\n", "fault.cfg"),
                        data("a.SQD", header_a, with_limits(header_a, 1, 0, 0)),
                        data("b.SQD", header_b)},
              .out = stopped("   1    0    0 A                         a\n"
                             "Error: cannot read fault.cfg\n"),
              .exit_code = 2,
              .fault = "read:eio@" + std::to_string(first.size() + 5)});
}

TEST(Configuration, InterruptedReadIsNoReadError) {
    if (!faults_reach_the_command())
        GTEST_SKIP() << "file calls can be made to fail only in a native, dynamically linked run";
    // A signal that lands while the first bytes are awaited interrupts the
    // read before anything arrives; the read is made again.
    run_case({.title = "first read of the configuration interrupted",
              .args = {"-cfault.cfg"},
              .files = {config("EchoArea A a -$m1\nEchoArea B b -$m2\n", "fault.cfg"),
                        data("a.SQD", header_a, with_limits(header_a, 1, 0, 0)),
                        data("b.SQD", header_b, with_limits(header_b, 2, 0, 0))},
              .out = report("   1    0    0 A                         a\n"
                            "   2    0    0 B                         b\n"),
              .fault = "read:eintr"});
}

TEST(Configuration, EndlessLineEndsTheRunWith255) {
    if (windows_target())
        GTEST_SKIP() << "Windows has no /dev/zero";
    // One line of zeros without end: held whole, it would take all memory.
    run_case({.title = "-c/dev/zero",
              .args = {"-c/dev/zero"},
              .out = stopped("Out of memory\n"),
              .exit_code = 255});
}

TEST(Configuration, LongLinesAreReadWhole) {
    const std::string line = testing::line_with_flag_across_1023("LONG", "long") + "\n";
    const std::string comment = testing::comment_with_area_line_after_1023() + "\n";
    run_case({.title = "flag across byte 1023 and a long comment",
              .files = {config(line + comment),
                        data("long.SQD", header_a, with_limits(header_a, 200, 0, 30)),
                        data("c.SQD", header_b)},
              .out = report(" 200    0   30 LONG                      long\n")});
}

TEST(Configuration, OddBytesNeverHarmAnything) {
    using namespace std::string_literals;
    std::string garbage = patterned_bytes(256 * 1024, 7);
    garbage.erase(std::remove(garbage.begin(), garbage.end(), '\x1A'), garbage.end());
    const Case cases[] = {
        {.title = "zero bytes end a line's text",
         .files = {config("EchoArea A a -$m1\0 -$s5\nEchoArea B b\0 -$m2\n\0EchoArea C c -$m3\n"s),
                   data("a.SQD", header_a, with_limits(header_a, 1, 0, 0)), data("b.SQD", header_b),
                   data("c.SQD", header_c)},
         .out = report("   1    0    0 A                         a\n")},
        {.title = "a lone 0x1A", .files = {config("\x1A")}, .out = report("")},
        {.title = "0x1A first ends the file",
         .files = {config("\x1A" "EchoArea A a -$m1\n"), data("a.SQD", header_a)},
         .out = report("")},
        {.title = "only carriage returns", .files = {config("\r\r\r\r\r")}, .out = report("")},
        {.title = "binary garbage, then an area line",
         .files = {config(garbage + "\nEchoArea A a -$m1\n"),
                   data("a.SQD", header_a, with_limits(header_a, 1, 0, 0))},
         .out = report("   1    0    0 A                         a\n")},
        {.title = "the same data file listed twice",
         .files = {config("EchoArea FIRST same -$m1 -$s4\nEchoArea SECOND same -$m2 -$d5\n"),
                   data("same.SQD", header_a, with_limits(header_a, 2, 0, 5))},
         .out = report("   1    4    0 FIRST                     same\n"
                       "   2    0    5 SECOND                    same\n")},
        // What the manuals tell of files saved as UTF-8 with a byte-order
        // mark, and as UTF-16: the mark stands before the first keyword,
        // and in UTF-16 a zero byte ends each line's text after one letter.
        {.title = "a UTF-8 byte-order mark hides the first line",
         .files = {config("\xEF\xBB\xBF" "EchoArea A a -$m1\nEchoArea B b -$m2\n"),
                   data("a.SQD", header_a), data("b.SQD", header_b, with_limits(header_b, 2, 0, 0))},
         .out = report("   2    0    0 B                         b\n")},
        {.title = "a UTF-16 file updates nothing",
         .files = {config("\xFF\xFE" "E\0c\0h\0o\0A\0r\0e\0a\0 \0A\0 \0a\0 \0-\0$\0m\0" "1\0\r\0\n\0"s),
                   data("a.SQD", header_a)},
         .out = report("")},
    };
    for (const Case& c : cases)
        run_case(c);
}

TEST(Configuration, FiftyMegabyteLineIsOneLine) {
    std::string flags;
    flags.reserve(50u << 20);
    while (flags.size() < (50u << 20))
        flags += "-x ";
    run_case({.title = "50 MB area line with its limit at the end",
              .files = {config("EchoArea BIG big " + flags + "-$m9\nEchoArea NEXT next -$m8\n"),
                        data("big.SQD", header_a, with_limits(header_a, 9, 0, 0)),
                        data("next.SQD", header_b, with_limits(header_b, 8, 0, 0))},
              .out = report("   9    0    0 BIG                       big\n"
                            "   8    0    0 NEXT                      next\n")});
}

bool memory_can_be_limited() {
    return environment("VEXTREL_WRAPPER").empty() && environment("VEXTREL_NO_MEMORY_LIMIT").empty();
}

const char* const no_memory_limit =
    "an emulator or sanitizer needs more address space than the limit leaves";

std::string address_space_limit(std::size_t mebibytes) {
    return "prlimit --as=" + std::to_string(mebibytes << 20);
}

TEST(Memory, LineThatCannotBeHeldEndsTheRunWith255) {
    if (!memory_can_be_limited())
        GTEST_SKIP() << no_memory_limit;
    // A 64 MiB line under a 48 MiB address-space limit.
    const std::string cfg = "EchoArea A a -$m1\n; " + std::string(64u << 20, 'x') + "\n";
    run_case({.title = "out of memory",
              .files = {config(cfg), data("a.SQD", header_a, with_limits(header_a, 1, 0, 0))},
              .out = stopped("   1    0    0 A                         a\nOut of memory\n"),
              .exit_code = 255,
              .wrapper = address_space_limit(48)});
    // The scan runs ahead of the updates and meets the line first: the run
    // still ends only after the areas before it.
    const std::string two = "EchoArea A a -$m1\nEchoArea B b -$m2\n; " +
                            std::string(64u << 20, 'x') + "\nEchoArea C c -$m3\n";
    run_case({.title = "out of memory ahead of a cold run",
              .files = {config(two), data("a.SQD", header_a, with_limits(header_a, 1, 0, 0)),
                        data("b.SQD", header_b, with_limits(header_b, 2, 0, 0)),
                        data("c.SQD", header_c)},
              .out = stopped("   1    0    0 A                         a\n"
                             "   2    0    0 B                         b\n"
                             "Out of memory\n"),
              .exit_code = 255,
              .wrapper = address_space_limit(48),
              .cold = true});
}

TEST(Memory, LongPathUnderEveryLimitEndsCleanly) {
    if (!memory_can_be_limited())
        GTEST_SKIP() << no_memory_limit;
    // The line, the path copied from it and the data file's name each take
    // 40 MB. Whichever cannot be had ends the run, never an abort, and the
    // area before keeps its report line.
    const std::string path(40u << 20, 'p');
    testing::TempDir dir;
    testing::TempDir capture;
    create(dir.path(), config("EchoArea A a -$m1\nEchoArea LONG " + path + " -$m2\n"));
    create(dir.path(), data("a.SQD", header_a));
    const std::string first = banner + "   1    0    0 A                         a\n";
    for (const std::size_t limit : {48, 100, 130, 160, 200, 250}) {
        SCOPED_TRACE(address_space_limit(limit));
        const Case c{.title = "40 MB path", .wrapper = address_space_limit(limit)};
        const Outcome outcome = finish_command(start_command(dir.path(), capture.path(), c, 0));
        if (outcome.exit_code == 255) {
            expect_same("standard output", first + "Out of memory\n", outcome.out);
        } else {
            EXPECT_EQ(outcome.exit_code, 0);
            expect_same("standard output", first + "Error: cannot find " + path + "\n\ndone.\n",
                        outcome.out);
        }
        EXPECT_EQ(outcome.err, "");
        expect_same("a.SQD", with_limits(header_a, 1, 0, 0), testing::read_file(dir / "a.SQD"));
    }
}

// `count` area lines whose paths of `path_bytes` each lead nowhere, in
// components of 100 bytes, and the report's line for each.
struct PathsToNowhere {
    std::string cfg;
    std::string lines;
};

PathsToNowhere paths_to_nowhere(std::size_t count, std::size_t path_bytes) {
    PathsToNowhere paths;
    for (std::size_t i = 0; i < count; ++i) {
        std::string path = "gone" + std::to_string(i);
        while (path.size() < path_bytes) {
            const std::size_t room = path_bytes - path.size() - 1;
            path += '/';
            path.append(std::min<std::size_t>(99, room), 'x');
        }
        paths.cfg += "EchoArea A" + std::to_string(i) + " " + path + " -$m1\n";
        paths.lines += "Error: cannot find " + path + "\n";
    }
    return paths;
}

// Paths of many more bytes in all than the run has in hand at once: each
// area's bytes leave the count once it is reported, so the run goes on to
// the end instead of waiting for room that never comes.
TEST(Memory, PathsOfTwiceTheBytesInHandAreAllReported) {
    constexpr std::size_t path_bytes = 4000;
    const PathsToNowhere paths = paths_to_nowhere(window_path_bytes / path_bytes * 2, path_bytes);
    testing::TempDir dir;
    testing::TempDir capture;
    create(dir.path(), config(paths.cfg));
    const Outcome outcome = finish_command_within(
        start_command(dir.path(), capture.path(), {.title = "long paths"}, 0),
        std::chrono::seconds(120));
    EXPECT_EQ(outcome.exit_code, 0);
    expect_same("standard output", text_output(report(paths.lines)), outcome.out);
}

// A long path gives its memory back once its area is reported. One of
// 64 KiB for each area the run has in hand, kept in every record of the
// window, would take 64 MiB; the run itself fits in 20 on 15 CPUs, well
// within the limit of 40.
TEST(Memory, LongPathsGiveTheirMemoryBackOnceReported) {
    if (!memory_can_be_limited())
        GTEST_SKIP() << no_memory_limit;
    const PathsToNowhere paths = paths_to_nowhere(window_areas, std::size_t{64} << 10);
    testing::TempDir dir;
    testing::TempDir capture;
    create(dir.path(), config(paths.cfg));
    const Case c{.title = "a 64 KiB path in every record", .wrapper = address_space_limit(40)};
    const Outcome outcome = finish_command_within(start_command(dir.path(), capture.path(), c, 0),
                                                  std::chrono::seconds(120));
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.err, "");
    // Megabytes of report: the first line that differs is shown cut short,
    // and how the report ends.
    const std::string expected = text_output(report(paths.lines));
    if (outcome.out != expected) {
        const auto first_difference = std::mismatch(expected.begin(), expected.end(),
                                                    outcome.out.begin(), outcome.out.end());
        const auto differs = static_cast<std::size_t>(first_difference.first - expected.begin());
        std::size_t from = 0;
        if (const std::size_t line_end = expected.rfind('\n', differs - 1);
            differs > 0 && line_end != std::string::npos)
            from = line_end + 1;
        constexpr std::size_t shown = 40;
        ADD_FAILURE() << "standard output differs from byte " << from << ": expected\n"
                      << expected.substr(from, shown) << "...\nbut got\n"
                      << outcome.out.substr(from, shown) << "...\nand the report ends with\n..."
                      << outcome.out.substr(outcome.out.size() - std::min(outcome.out.size(), shown));
    }
}

TEST(Memory, OneFolderSpelledManyWaysIsReadOnce) {
    if (!memory_can_be_limited())
        GTEST_SKIP() << no_memory_limit;
    // Area k names the folder of 3,000 bases, stored in lower case, behind
    // k "./": each spelling indexed apart would hold the folder 300 times
    // over, about 100 MB, where one index fits in a few.
    std::vector<File> files;
    std::string cfg;
    std::string lines;
    for (int i = 0; i < 3000; ++i) {
        const std::string n = std::to_string(i);
        const std::string before = message_base(1024, static_cast<unsigned>(i) + 10);
        if (i >= 300) {
            files.push_back(data("msgs/area" + n + ".sqd", before));
            continue;
        }
        std::string path;
        for (int k = 0; k < i; ++k)
            path += "./";
        path += "MSGS/AREA" + n;
        const auto max = static_cast<unsigned>(100 + i);
        cfg += "EchoArea AREA" + n + " " + path + " -$m" + std::to_string(max) + "\n";
        char line[64];
        std::snprintf(line, sizeof line, "%4u %4u %4u %-25s ", max, 0u, 0u, ("AREA" + n).c_str());
        lines += line + path + "\n";
        files.push_back(data("msgs/area" + n + ".sqd", before, with_limits(before, max, 0, 0)));
    }
    files.push_back(config(cfg));
    run_case({.title = "./ repeated before the folder",
              .files = files,
              .out = report(lines),
              .wrapper = address_space_limit(32)});
}

TEST(Memory, FoldersSpelledThroughDotDotAreReadOnce) {
    if (!memory_can_be_limited())
        GTEST_SKIP() << no_memory_limit;
    // Each line reaches the folder of its base, stored in lower case,
    // through a folder of its own and 640 hops into d0 and out again: kept
    // as spellings of their own, the hops take hundreds of megabytes.
    std::string hops;
    for (int k = 0; k < 640; ++k)
        hops += "d0/../";
    std::vector<File> files = {data("d0/keep", "")};
    std::string cfg;
    std::string lines;
    for (int i = 0; i < 400; ++i) {
        const std::string n = std::to_string(i);
        const std::string before = message_base(300, static_cast<unsigned>(i) + 10);
        const std::string path = "p" + n + "/../" + hops + "MSGS/AREA" + n;
        files.push_back(data("p" + n + "/keep", ""));
        files.push_back(data("msgs/area" + n + ".sqd", before, with_limits(before, 7, 0, 0)));
        cfg += "EchoArea A" + n + " " + path + " -$m7\n";
        char line[64];
        std::snprintf(line, sizeof line, "%4u %4u %4u %-25s ", 7u, 0u, 0u, ("A" + n).c_str());
        lines += line + path + "\n";
    }
    files.push_back(config(cfg));
    run_case({.title = "p<i>/.. and 640 d0/.. before the folder",
              .files = files,
              .out = report(lines),
              .wrapper = address_space_limit(32)});
}

TEST(Memory, LargeFolderIndexEndsTheRunWith255) {
    if (!memory_can_be_limited())
        GTEST_SKIP() << no_memory_limit;
    // The letter-case lookup indexes the whole folder of a name not stored
    // as written: 40,000 names of 250 bytes, held twice, do not fit under a
    // limit of 16 MiB, where a plain run needs about 6. The areas after it
    // that were under way when memory ran out, which may be all of them,
    // are finished and reported; no area is updated without its line.
    testing::TempDir dir;
    testing::TempDir capture;
    for (int i = 0; i < 40000; ++i) {
        std::string name = std::to_string(i);
        name.resize(250, 'n');
        std::FILE* file = std::fopen((dir / ("big/" + name)).c_str(), "w");
        if (file == nullptr) {
            fs::create_directory(dir / "big");
            file = std::fopen((dir / ("big/" + name)).c_str(), "w");
        }
        ASSERT_NE(file, nullptr);
        std::fclose(file);
    }
    const Installation after = many_areas(300, "later", "later", ".SQD");
    for (std::size_t i = 0; i + 1 < after.files.size(); ++i)
        create(dir.path(), after.files[i]);
    create(dir.path(), config("EchoArea A a -$m1\nEchoArea BIG big/Stored -$m2\n" +
                              after.files.back().bytes));
    create(dir.path(), data("a.SQD", header_a));
    const Case c{.title = "large folder", .wrapper = address_space_limit(16)};
    const Outcome outcome = finish_command(start_command(dir.path(), capture.path(), c, 0));
    EXPECT_EQ(outcome.exit_code, 255);
    EXPECT_EQ(outcome.err, "");
    expect_same("a.SQD", with_limits(header_a, 1, 0, 0), testing::read_file(dir / "a.SQD"));

    const std::vector<File> bases(after.files.begin(), after.files.end() - 1);
    expect_same("standard output",
                banner + "   1    0    0 A                         a\n" +
                    lines_of_the_areas_updated(dir.path(), bases, after.lines) + "Out of memory\n",
                outcome.out);
}

}  // namespace
}  // namespace vextrel
