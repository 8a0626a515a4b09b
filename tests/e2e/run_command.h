// Runs the built command as a separate process, the way the end-to-end
// suites do: a case's files in a fresh temporary directory, the command
// behind its wrappers, and its standard output, standard error, exit code
// and files compared afterwards, with a hexdump where they differ.
//
// VEXTREL_BIN names the command (default: the one built beside the suite),
// VEXTREL_WRAPPER an optional runner placed before it, such as "wine" or
// "qemu-s390x", and VEXTREL_TARGET=windows adjusts the expectations to that
// platform's text line ends. Cases that need file permissions to hold run
// as nobody behind VEXTREL_UNPRIVILEGED_WRAPPER (default: setpriv). Cases
// that make file calls fail or answer late load VEXTREL_FAULTS_LIB (default:
// the one built beside the suite) in front of the command.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "message_base.h"
#include "msgbase/header_lock.h"
#include "page_cache.h"
#include "temp_dir.h"

namespace vextrel::e2e {

namespace fs = std::filesystem;
using testing::message_base;
using testing::with_limits;

inline std::string environment(const char* name, const std::string& fallback = "") {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

inline bool windows_target() { return environment("VEXTREL_TARGET") == "windows"; }

inline std::string text_output(const std::string& text) {
    if (!windows_target())
        return text;
    std::string crlf;
    for (char c : text) {
        if (c == '\n')
            crlf += '\r';
        crlf += c;
    }
    return crlf;
}

inline std::vector<std::string> split_words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

inline std::string hexdump(const std::string& bytes) {
    std::string dump;
    char cell[24];
    for (std::size_t row = 0; row < bytes.size(); row += 16) {
        std::snprintf(cell, sizeof cell, "%06zx", row);
        dump += cell;
        for (std::size_t i = row; i < row + 16 && i < bytes.size(); ++i) {
            std::snprintf(cell, sizeof cell, " %02x", static_cast<unsigned char>(bytes[i]));
            dump += cell;
        }
        dump += '\n';
    }
    return dump;
}

inline const std::string banner = [] {
    char text[128];
    std::snprintf(text, sizeof text,
                  "\n\nVextrel ver. %01d.%02d - writes Squish area limits into message base "
                  "headers\n\n\n Max Skip Days Echotag                   Path\n\n",
                  VEXTREL_VERSION_MAJOR, VEXTREL_VERSION_MINOR);
    return std::string(text);
}();

// The whole standard output of a run that scans to the end.
inline std::string report(const std::string& lines) { return banner + lines + "\ndone.\n"; }

// The standard output of a run that ends during the scan.
inline std::string stopped(const std::string& lines) { return banner + lines; }

enum class Kind { regular, read_only, directory, symlink, hard_link, fifo, socket };

struct File {
    std::string name;
    std::string bytes;                 // contents, or the target of a link
    std::optional<std::string> after;  // unset: must come out unchanged
    Kind kind = Kind::regular;
};

inline File config(const std::string& text, const std::string& name = "Squish.cfg") {
    return {name, text, std::nullopt, Kind::regular};
}

inline File data(const std::string& name, const std::string& before,
                 std::optional<std::string> after = std::nullopt, Kind kind = Kind::regular) {
    return {name, before, std::move(after), kind};
}

// How long the command waits for a data file that another process holds,
// and the spans the cases hold one for or wait, as parts of it, so that
// they follow the wait wherever it is set.
inline constexpr std::chrono::milliseconds lock_wait = default_header_lock_wait;
// A hold that ends well within the wait: the run gets the file.
inline constexpr std::chrono::milliseconds well_within_the_wait = lock_wait / 5;
// Past the wait, and a fifth of it more for a busy machine.
inline constexpr std::chrono::milliseconds longer_than_the_wait = lock_wait + lock_wait / 5;
// A guard against a hang, for a case whose run waits out the wait once or
// twice: a minute, or twelve waits should the wait be set that long.
inline constexpr std::chrono::seconds guard_over_waits = std::max(
    std::chrono::seconds(60), std::chrono::duration_cast<std::chrono::seconds>(12 * lock_wait));

inline constexpr std::chrono::milliseconds until_the_run_ends{-1};

struct Holder {
    std::string data_file;           // relative to the case's directory
    std::chrono::milliseconds hold;  // how long it holds on, or until_the_run_ends
    bool lease = false;              // a file server's lease on the file, not the header lock
};

struct Case {
    const char* title;
    std::vector<std::string> args = {};
    std::vector<File> files = {};
    std::string out = "";
    std::string err = "";
    int exit_code = 0;
    bool unprivileged = false;         // run as nobody, so file permissions hold
    int runs = 1;                      // every run must give the same result
    std::string wrapper = "";          // extra runner words, after VEXTREL_WRAPPER
    std::vector<Holder> holders = {};  // locks held by other processes during the run
    std::string fault = "";            // VEXTREL_FAULT, for the files named fault* (see faults.cc)
    std::string stdout_to = "";        // a file to take standard output instead of the capture
    std::string stdout_pipe = "";      // a shell command that reads standard output instead
    bool stdout_closed = false;        // standard output is not open at all
    bool cold = false;                 // the data files are out of the system's cache
    std::string delay = "";            // VEXTREL_DELAY, for every data file (see faults.cc)
    std::vector<std::string> settings = {};  // NAME=VALUE, added to the command's environment
    bool own_session = false;          // a session of its own: no controlling terminal, as under cron
    bool one_cpu = false;              // on one of the CPUs this process may use, as under taskset
    std::string clock_delay = "";      // VEXTREL_CLOCK_DELAY, at every reading of the clock (faults.cc)
};

struct Outcome {
    std::string out;
    std::string err;
    int exit_code = -1;
};

struct Started {
    pid_t pid;
    std::string out_name;
    std::string err_name;
    pid_t reader = -1;  // the command that reads a piped standard output
};

// Where a spawned process's standard input or output goes: the file
// `name`, the descriptor `fd` (an end of a pipe), or nowhere: closed.
struct Stream {
    std::string name;
    int fd = -1;
    bool closed = false;
};

// Leaves the calling process one of the CPUs it may use, picked by its
// process id, so that cases side by side spread over the CPUs.
inline bool keep_one_cpu() {
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0)
        return false;
    int pick = static_cast<int>(getpid()) % CPU_COUNT(&cpus);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &cpus) || pick-- > 0)
            continue;
        CPU_ZERO(&cpus);
        CPU_SET(cpu, &cpus);
        return sched_setaffinity(0, sizeof cpus, &cpus) == 0;
    }
    return false;
}

// How a spawned command runs, beyond its words and streams.
struct Placement {
    bool own_session = false;
    bool one_cpu = false;
};

inline Placement placement_of(const Case& c) {
    return {c.own_session, c.one_cpu};
}

inline pid_t spawn(std::vector<std::string> words, const fs::path& dir, const Stream& out,
                   const std::string& err_name, const std::vector<std::string>& settings = {},
                   const Stream& in = {}, const Placement& placement = {}) {
    const pid_t child = fork();
    if (child == 0) {
        if ((placement.own_session && setsid() < 0) || (placement.one_cpu && !keep_one_cpu()))
            _exit(126);
        for (const std::string& setting : settings) {
            const std::size_t equals = setting.find('=');
            setenv(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str(), 1);
        }
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        const int out_fd =
            out.fd >= 0 ? out.fd : open(out.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (chdir(dir.c_str()) != 0 || (!out.closed && out_fd < 0) || err < 0 ||
            (!out.closed && dup2(out_fd, 1) < 0) || dup2(err, 2) < 0 ||
            (in.fd >= 0 && dup2(in.fd, 0) < 0))
            _exit(126);
        if (out.closed)
            close(1);
        // The command gets the three standard streams and nothing else of
        // this process's, as from a shell: a case that limits descriptors
        // counts on it.
        close_range(3, ~0u, 0);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return child;
}

inline int wait_for(pid_t child) {
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline bool drops_privileges(const Case& c) { return c.unprivileged && geteuid() == 0; }

inline fs::path command_path() {
    return fs::absolute(environment("VEXTREL_BIN", VEXTREL_DEFAULT_BIN));
}

// `capture` holds the copy of the command when the case drops privileges.
// Wine starts a program named by a Unix path through start.exe and
// ShellExecuteEx, which once failed to start it at all ("Internal error")
// beside thirty other cases; named on wine's drive Z:, the root of this
// system, it is started directly.
inline std::string wine_drive_path(const fs::path& program) {
    std::string name = "Z:" + program.string();
    std::replace(name.begin(), name.end(), '/', '\\');
    return name;
}

inline std::vector<std::string> command_words(const Case& c, const fs::path& capture) {
    std::vector<std::string> words;
    std::string wrappers[] = {"", environment("VEXTREL_WRAPPER"), c.wrapper};
    if (drops_privileges(c))
        wrappers[0] = environment("VEXTREL_UNPRIVILEGED_WRAPPER",
                                  "setpriv --reuid=nobody --regid=nogroup --clear-groups");
    for (const std::string& wrapper : wrappers)
        for (const std::string& word : split_words(wrapper))
            words.push_back(word);
    const fs::path program =
        drops_privileges(c) ? fs::absolute(capture / command_path().filename()) : command_path();
    words.push_back(windows_target() ? wine_drive_path(program) : program.string());
    words.insert(words.end(), c.args.begin(), c.args.end());
    return words;
}

inline bool faults_reach_the_command() {
    const std::string wrapper = environment("VEXTREL_WRAPPER");
    return !windows_target() && wrapper.find("qemu") == std::string::npos &&
           environment("VEXTREL_STATIC").empty();
}

// The case's own settings, and those that make its file calls fail or
// answer late.
inline std::vector<std::string> command_settings(const Case& c) {
    std::vector<std::string> settings = c.settings;
    if (c.fault.empty() && c.delay.empty() && c.clock_delay.empty())
        return settings;
    std::string asan = environment("ASAN_OPTIONS");
    // A sanitizer runtime would rather come first; the interposer must.
    asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
    settings.push_back("LD_PRELOAD=" + environment("VEXTREL_FAULTS_LIB", VEXTREL_DEFAULT_FAULTS_LIB));
    settings.push_back("ASAN_OPTIONS=" + asan);
    if (!c.fault.empty())
        settings.push_back("VEXTREL_FAULT=" + c.fault);
    if (!c.delay.empty())
        settings.push_back("VEXTREL_DELAY=" + c.delay);
    if (!c.clock_delay.empty())
        settings.push_back("VEXTREL_CLOCK_DELAY=" + c.clock_delay);
    return settings;
}

inline Started start_command(const fs::path& dir, const fs::path& capture, const Case& c,
                             int index) {
    const std::string out_name =
        c.stdout_to.empty() ? (capture / ("stdout" + std::to_string(index))).string() : c.stdout_to;
    const std::string err_name = (capture / ("stderr" + std::to_string(index))).string();
    if (drops_privileges(c)) {
        fs::permissions(capture, fs::perms(0755));
        fs::copy_file(command_path(), capture / command_path().filename(),
                      fs::copy_options::overwrite_existing);
        fs::permissions(capture / command_path().filename(), fs::perms(0755));
    }
    Stream out{out_name, -1, c.stdout_closed};
    pid_t reader = -1;
    if (!c.stdout_pipe.empty()) {
        // Both ends close on exec, so that only the reader holds the one
        // and only the command the other.
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        reader = spawn({"sh", "-c", c.stdout_pipe}, dir, {out_name}, err_name + "-reader", {},
                       {"", ends[0]});
        out.fd = ends[1];
        const pid_t command = spawn(command_words(c, capture), dir, out, err_name,
                                    command_settings(c), {}, placement_of(c));
        close(ends[0]);
        close(ends[1]);
        return {command, out_name, err_name, reader};
    }
    return {spawn(command_words(c, capture), dir, out, err_name, command_settings(c), {},
                  placement_of(c)),
            out_name, err_name, reader};
}

inline Outcome finish_command(const Started& started) {
    Outcome outcome;
    outcome.exit_code = wait_for(started.pid);
    if (started.reader >= 0)
        wait_for(started.reader);
    // Standard output sent to a device is not read back.
    if (fs::is_regular_file(started.out_name))
        outcome.out = testing::read_file(started.out_name);
    outcome.err = testing::read_file(started.err_name);
    return outcome;
}

// Whether the started command has ended; it is left to finish_command.
inline bool has_ended(const Started& started) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(started.pid), &info, WEXITED | WNOHANG | WNOWAIT) ==
               0 &&
           info.si_pid == started.pid;
}

// As finish_command(), for a command that must end within `limit`, many
// times what a healthy run takes: one still running then is killed, and
// the case fails instead of hanging.
inline Outcome finish_command_within(const Started& started, std::chrono::seconds limit) {
    const auto give_up_at = std::chrono::steady_clock::now() + limit;
    while (!has_ended(started) && std::chrono::steady_clock::now() < give_up_at)
        usleep(1000);
    if (!has_ended(started)) {
        ADD_FAILURE() << "the command was still running after " << limit.count()
                      << " seconds, and was killed";
        kill(started.pid, SIGKILL);
    }
    return finish_command(started);
}

inline std::string ready_file(const fs::path& capture, const Holder& holder) {
    return (capture / ("ready-" + holder.data_file)).string();
}

// Starts a process that holds the header lock of `holder.data_file`, or a
// lease on it, and returns once it holds it, or fails the case when it does
// not take it within ten seconds. Removing its ready file lets it go.
inline pid_t start_holder(const fs::path& dir, const fs::path& capture, const Holder& holder) {
    const std::string ready = ready_file(capture, holder);
    std::vector<std::string> words = {VEXTREL_HOLD_LOCK_BIN, (dir / holder.data_file).string(),
                                      std::to_string(holder.hold.count()), ready};
    if (holder.lease)
        words.insert(words.begin() + 1, "--lease");
    const pid_t pid = spawn(words, dir, {"/dev/null"}, "/dev/null");
    for (int waited_ms = 0; !fs::exists(ready); ++waited_ms) {
        if (waited_ms == 10000) {
            ADD_FAILURE() << "the lock holder did not take its lock";
            kill(pid, SIGKILL);
            return pid;
        }
        usleep(1000);
    }
    return pid;
}

inline void create(const fs::path& dir, const File& file) {
    const fs::path name = dir / file.name;
    fs::create_directories(name.parent_path());
    switch (file.kind) {
        case Kind::regular:
        case Kind::read_only:
            testing::write_file(name.string(), file.bytes);
            fs::permissions(name, file.kind == Kind::read_only ? fs::perms(0444) : fs::perms(0666));
            break;
        case Kind::directory:
            fs::create_directory(name);
            break;
        case Kind::symlink:
            fs::create_symlink(file.bytes, name);
            break;
        case Kind::hard_link:
            fs::create_hard_link(dir / file.bytes, name);
            break;
        case Kind::fifo:
            ASSERT_EQ(mkfifo(name.c_str(), 0666), 0);
            break;
        case Kind::socket: {
            // A bound socket leaves its name behind when it is closed.
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            ASSERT_LT(name.string().size(), sizeof address.sun_path) << name;
            name.string().copy(address.sun_path, sizeof address.sun_path - 1);
            const int socket_fd = socket(AF_UNIX, SOCK_STREAM, 0);
            ASSERT_GE(socket_fd, 0);
            EXPECT_EQ(bind(socket_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
            close(socket_fd);
            break;
        }
    }
}

// Takes the case's data files out of the system's cache; false when the
// file system keeps them there.
inline bool make_cold(const fs::path& dir, const std::vector<File>& files) {
    bool cold = false;
    for (const File& file : files) {
        const fs::path name = dir / file.name;
        if (file.kind == Kind::regular)
            cold = testing::make_cold(name.string()) || cold;
    }
    return cold;
}

inline void expect_same(const char* what, const std::string& expect, const std::string& actual) {
    if (expect == actual)
        return;
    ADD_FAILURE() << what << " differs\n--- expected\n"
                  << hexdump(expect) << "--- actual\n"
                  << hexdump(actual) << "--- actual as text\n"
                  << actual;
}

// Runs the case in `dir`, which a case makes itself when its files or
// arguments name the folder they are in.
inline void run_case(const Case& c, const testing::TempDir& dir) {
    SCOPED_TRACE(c.title);
    testing::TempDir capture;
    if (c.unprivileged)
        fs::permissions(dir.path(), fs::perms(0777));
    for (const File& file : c.files)
        create(dir.path(), file);

    for (int run = 1; run <= c.runs; ++run) {
        if (c.cold && !make_cold(dir.path(), c.files))
            GTEST_SKIP() << "files cannot leave the cache on this file system";
        std::vector<pid_t> holders;
        for (const Holder& holder : c.holders)
            holders.push_back(start_holder(dir.path(), capture.path(), holder));
        const Outcome outcome = finish_command(start_command(dir.path(), capture.path(), c, 0));
        for (const Holder& holder : c.holders)
            fs::remove(ready_file(capture.path(), holder));
        for (pid_t holder : holders)
            EXPECT_EQ(wait_for(holder), 0) << "the lock holder failed";
        std::string shown;
        for (const std::string& word : command_words(c, capture.path()))
            shown += word + " ";
        SCOPED_TRACE("run " + std::to_string(run) + ": " + shown + "(in " + dir.path().string() +
                     ")");
        EXPECT_EQ(outcome.exit_code, c.exit_code);
        if (c.stdout_to.empty() && c.stdout_pipe.empty() && !c.stdout_closed)
            expect_same("standard output", text_output(c.out), outcome.out);
        expect_same("standard error", text_output(c.err), outcome.err);
        for (const File& file : c.files) {
            if (file.kind != Kind::regular && file.kind != Kind::read_only)
                continue;
            SCOPED_TRACE(file.name);
            expect_same("file", file.after.value_or(file.bytes),
                        testing::read_file(dir / file.name));
        }
    }
}

inline void run_case(const Case& c) {
    const testing::TempDir dir;
    run_case(c, dir);
}

// `count` areas, each with limits of its own. The configuration names area
// n's base `written` + n, and its data file is stored as `stored` + n +
// `extension`.
struct Installation {
    std::vector<File> files;
    std::string lines;
};

inline Installation many_areas(int count, const std::string& written, const std::string& stored,
                               const std::string& extension) {
    Installation installation;
    std::string cfg;
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        const unsigned max = 100u + static_cast<unsigned>(i);
        const unsigned skip = static_cast<unsigned>(i % 7);
        const unsigned days = static_cast<unsigned>(i % 50);
        cfg += "EchoArea AREA" + n + " " + written + n + " -$m" + std::to_string(max) + " -$s" +
               std::to_string(skip) + " -$d" + std::to_string(days) + "\n";
        char line[96];
        std::snprintf(line, sizeof line, "%4u %4u %4u %-25s %s\n", max, skip, days,
                      ("AREA" + n).c_str(), (written + n).c_str());
        installation.lines += line;
        const std::string before = message_base(1024, static_cast<unsigned>(i) + 10);
        installation.files.push_back(
            data(stored + n + extension, before, with_limits(before, max, skip, days)));
    }
    installation.files.push_back(config(cfg));
    return installation;
}

// What a run that ended part way, as when memory runs out, reports of the
// areas whose data files are `bases` and whose lines are `lines`, one each
// in order: the lines of those whose files it updated. Every other file
// must be as it was.
inline std::string lines_of_the_areas_updated(const fs::path& dir, const std::vector<File>& bases,
                                              const std::string& lines) {
    std::istringstream all_lines(lines);
    std::string shown;
    for (const File& file : bases) {
        std::string line;
        std::getline(all_lines, line);
        const std::string now = testing::read_file(dir / file.name);
        if (now == *file.after)
            shown += line + "\n";
        else
            expect_same(("a file left alone: " + file.name).c_str(), file.bytes, now);
    }
    return shown;
}

// The names under which a line can lead to the data file of an earlier one.
enum class Alias { same_path, other_case, dot_slash, linked_folder, hard_link };
inline constexpr Alias every_alias[] = {Alias::same_path, Alias::other_case, Alias::dot_slash,
                                        Alias::linked_folder, Alias::hard_link};

inline const char* alias_title(Alias alias) {
    switch (alias) {
        case Alias::same_path:
            return "the same path";
        case Alias::other_case:
            return "another letter case";
        case Alias::dot_slash:
            return "./ in the path";
        case Alias::linked_folder:
            return "a symlinked folder";
        case Alias::hard_link:
            return "a hard link";
    }
    return "";
}

// The base path that leads to msgs/area<n>.SQD under `alias`.
inline std::string alias_path(Alias alias, int n) {
    const std::string number = std::to_string(n);
    switch (alias) {
        case Alias::same_path:
            return "msgs/area" + number;
        case Alias::other_case:
            return "MSGS/Area" + number;
        case Alias::dot_slash:
            return "./msgs/./area" + number;
        case Alias::linked_folder:
            return "linked/area" + number;
        case Alias::hard_link:
            return "msgs/hard" + number;
    }
    return "";
}

}  // namespace vextrel::e2e
