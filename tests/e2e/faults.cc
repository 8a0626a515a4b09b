// Loaded with LD_PRELOAD in front of the command, this makes one kind of
// file call fail on the files whose name begins with "fault", the way a
// full disk, a signal or a failing device would. VEXTREL_FAULT chooses the
// call and the failure, as CALL:KIND:
//
//   open:eacces  open:eintr            every open fails / the first is interrupted
//   open:ewouldblock                   the first open finds the file leased
//   open:enomem                        every open finds the system without memory
//   open:emfile                        every open finds the process's
//                                      descriptors used up (unlike opendir's)
//   open:enfile                        the first open finds the system's
//                                      table of open files full
//   fcntl:eintr  fcntl:eagain          the first lock is interrupted / held elsewhere
//   fcntl:enosys fcntl:eopnotsupp      every lock: this file system keeps none
//   fcntl:enolck fcntl:einval          every lock: the system cannot take it
//   fcntl:enolck-first fcntl:einval-first
//                                      the first lock only: the system cannot
//                                      take it, and the next one would succeed
//   pread:eintr  pread:short  pread:eio  pread:zero   (preadv2 counts as pread)
//   pread:repack                       every read first renames a copy of the
//                                      file over it, as a pack does
//   pwrite:eintr pwrite:short pwrite:eio pwrite:enospc pwrite:short-enospc
//   close:eio    close:eintr           the descriptor is closed, the call fails
//   read:eio@N                         N bytes arrive, then reading fails
//   read:eintr                         the first read is interrupted
//   pwrite:pack-unlocked               the first write goes through, then a
//                                      copy of the file is renamed over it, as
//                                      a pack that takes no lock does; the
//                                      write returns once another descriptor
//                                      of a fault* file is closed, or after a
//                                      fifth of the command's wait. Until the
//                                      copy is in place, opens of names that
//                                      begin with "faultlate" wait for it
//   pread:pause                        the first read creates the file
//                                      "paused" and waits until it is gone,
//                                      or twice the command's wait
//   opendir:emfile                     the first listing of any folder finds
//                                      the descriptors used up
//   opendir:enomem                     every listing of any folder finds no
//                                      memory for its buffer
//   readdir:eio                        the first reading of the entries of a
//                                      folder named fault* fails part way
//
// "eintr", "short", "ewouldblock", "eagain", opendir's "emfile", "enfile",
// the "-first" kinds and readdir's "eio" strike the first call only, the way a signal or another process's brief
// hold does: a short transfer moves 100 bytes. Every other failure strikes
// each call.
// Files of other names, and every call when VEXTREL_FAULT is unset, pass
// straight through.
//
// VEXTREL_DELAY=[MIN-]MAX[:SEED], set or not beside VEXTREL_FAULT, makes
// every open, lock (fcntl's F_SETLK, F_SETLKW and their F_OFD_ forms),
// pread, pwrite and close of a data file (a name ending in .SQD in any
// letter case) first sleep a pseudo-random time of at least MIN (default 0)
// and less than MAX microseconds, or MIN itself when MAX is not above it,
// the way a disk or a file server answers late. SEED (default 1) picks the
// sequence; which thread's call gets which sleep still depends on their
// order, so a run is repeatable only in its spread of waits.
//
// The command makes these calls from many threads at once: every state
// here is an atomic, and a call takes no lock and sends no signal.

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <strings.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "msgbase/header_lock.h"

namespace {

// How long the command waits for a data file that another process holds:
// the faults that hold the command back are measured against it.
constexpr int command_wait_ms = static_cast<int>(vextrel::default_header_lock_wait.count());

constexpr int max_descriptor = 4096;
std::atomic<bool> targeted[max_descriptor];   // descriptors of files named fault*
std::atomic<bool> data_files[max_descriptor];  // descriptors of files named *.SQD
std::atomic<bool> struck{false};              // a first-call-only fault has happened
std::atomic<long> read_budget{-1};            // bytes read:eio@N still lets through
std::atomic<bool> packed{false};              // pwrite:pack-unlocked has renamed its copy
std::atomic<long> closes_of_targets{0};       // descriptors of fault* files closed

bool is_target_name(const char* path) {
    const char* base = std::strrchr(path, '/');
    base = base == nullptr ? path : base + 1;
    return std::strncmp(base, "fault", 5) == 0;
}

// A name whose open pwrite:pack-unlocked holds back until its pack is done.
bool is_late_name(const char* path) {
    const char* base = std::strrchr(path, '/');
    base = base == nullptr ? path : base + 1;
    return std::strncmp(base, "faultlate", 9) == 0;
}

// Waits until `done` says so, or `limit_ms` have passed (ten seconds unless
// said), so that a case whose command never gets there still ends.
template <typename Done>
void wait_until(Done done, int limit_ms = 10000) {
    for (int waited_ms = 0; waited_ms < limit_ms && !done(); ++waited_ms)
        usleep(1000);
}

bool is_target(int fd) {
    return fd >= 0 && fd < max_descriptor && targeted[fd];
}

bool is_data_file_name(const char* path) {
    const std::size_t length = std::strlen(path);
    return length >= 4 && strcasecmp(path + length - 4, ".sqd") == 0;
}

bool is_data_file(int fd) {
    return fd >= 0 && fd < max_descriptor && data_files[fd];
}

// A setting of the form [MIN-]MAX[:SEED], read at the first call that may
// sleep: the shortest and the longest sleep in microseconds, and the seed
// of the sequence.
class Delay {
  public:
    explicit constexpr Delay(const char* variable) : variable_(variable) {}

    // Sleeps the time drawn for the next call, if any.
    void sleep() {
        const long most = longest();
        if (most <= 0)
            return;
        const long least = least_.load(std::memory_order_relaxed);
        const unsigned long long call = calls_.fetch_add(1, std::memory_order_relaxed);
        const unsigned long long draw = mixed(seed_.load(std::memory_order_relaxed) ^ mixed(call));
        const long microseconds =
            most > least
                ? least + static_cast<long>(draw % static_cast<unsigned long long>(most - least))
                : least;
        if (microseconds <= 0)
            return;
        struct timespec pause {};
        pause.tv_sec = microseconds / 1000000;
        pause.tv_nsec = (microseconds % 1000000) * 1000;
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
    }

  private:
    static constexpr long unread = -1;

    // A step of splitmix64: every call's sleep comes from the seed and the
    // call's number alone, so no state is shared but one counter.
    static unsigned long long mixed(unsigned long long value) {
        value += 0x9E3779B97F4A7C15ull;
        value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
        value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
        return value ^ (value >> 31);
    }

    long longest() {
        long most = most_.load(std::memory_order_acquire);
        if (most != unread)
            return most;
        // Threads that race here all read the same setting.
        const char* setting = std::getenv(variable_);
        most = 0;
        if (setting != nullptr) {
            char* rest = nullptr;
            most = std::strtol(setting, &rest, 10);
            if (rest != nullptr && *rest == '-') {
                least_.store(most < 0 ? 0 : most, std::memory_order_relaxed);
                most = std::strtol(rest + 1, &rest, 10);
            }
            if (rest != nullptr && *rest == ':')
                seed_.store(std::strtoull(rest + 1, nullptr, 10), std::memory_order_relaxed);
            const long least = least_.load(std::memory_order_relaxed);
            most = most > least ? most : least;
        }
        most_.store(most, std::memory_order_release);
        return most;
    }

    const char* variable_;
    std::atomic<long> most_{unread};
    std::atomic<long> least_{0};
    std::atomic<unsigned long long> seed_{1};
    std::atomic<unsigned long long> calls_{0};
};

Delay data_file_delay("VEXTREL_DELAY");
Delay clock_delay("VEXTREL_CLOCK_DELAY");

// Keeps errno as the caller left it across the sleep.
void delay_data_file_call() {
    const int saved = errno;
    data_file_delay.sleep();
    errno = saved;
}

// True when VEXTREL_FAULT names `call` with `kind`.
bool fault_is(const char* call, const char* kind) {
    const char* setting = std::getenv("VEXTREL_FAULT");
    if (setting == nullptr)
        return false;
    const std::size_t call_length = std::strlen(call);
    return std::strncmp(setting, call, call_length) == 0 && setting[call_length] == ':' &&
           std::strcmp(setting + call_length + 1, kind) == 0;
}

bool strike_once(const char* call, const char* kind) {
    return fault_is(call, kind) && !struck.exchange(true);
}

int fail_with(int error) {
    errno = error;
    return -1;
}

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

int track(int fd, const char* path) {
    if (fd >= 0 && fd < max_descriptor) {
        targeted[fd] = is_target_name(path);
        data_files[fd] = is_data_file_name(path);
    }
    return fd;
}

int open_with(const char* name, int dirfd, const char* path, int flags, mode_t mode) {
    if (is_data_file_name(path))
        delay_data_file_call();
    if (is_target_name(path)) {
        if (fault_is("pwrite", "pack-unlocked") && is_late_name(path))
            wait_until([] { return packed.load(); });
        if (fault_is("open", "eacces"))
            return fail_with(EACCES);
        if (strike_once("open", "eintr"))
            return fail_with(EINTR);
        if (strike_once("open", "ewouldblock"))
            return fail_with(EWOULDBLOCK);
        if (fault_is("open", "enomem"))
            return fail_with(ENOMEM);
        if (fault_is("open", "emfile"))
            return fail_with(EMFILE);
        if (strike_once("open", "enfile"))
            return fail_with(ENFILE);
    }
    if (dirfd == AT_FDCWD && std::strncmp(name, "openat", 6) != 0)
        return track(next<int (*)(const char*, int, ...)>(name)(path, flags, mode), path);
    return track(next<int (*)(int, const char*, int, ...)>(name)(dirfd, path, flags, mode), path);
}

mode_t mode_argument(int flags, va_list arguments) {
    return (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

// Keeps the command where it is, holding whatever lock it holds, until the
// test lets it go on by removing "paused" (or twice the command's wait has
// passed, past the longest a case keeps it there).
void pause_here() {
    const int fd = next<int (*)(const char*, int, ...)>("open")("paused", O_WRONLY | O_CREAT, 0644);
    if (fd >= 0)
        next<int (*)(int)>("close")(fd);
    for (int waited_ms = 0; waited_ms < 2 * command_wait_ms && access("paused", F_OK) == 0;
         ++waited_ms)
        usleep(1000);
}

// Puts a copy of the file open as `fd` in its place under its name, the way
// a pack renames the new base it wrote over the old one. The copy is made
// with the system's own calls, out of sight of this library.
void repack(int fd) {
    char link[64];
    char name[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, name, sizeof name - 1);
    if (length <= 0)
        return;
    name[length] = '\0';
    char copy[PATH_MAX + 8];
    std::snprintf(copy, sizeof copy, "%s.packed", name);
    const auto real_open = next<int (*)(const char*, int, ...)>("open");
    const auto real_pread = next<ssize_t (*)(int, void*, std::size_t, off_t)>("pread");
    const auto real_write = next<ssize_t (*)(int, const void*, std::size_t)>("write");
    const auto real_close = next<int (*)(int)>("close");
    const int out = real_open(copy, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0)
        return;
    char bytes[4096];
    ssize_t got;
    for (off_t at = 0; (got = real_pread(fd, bytes, sizeof bytes, at)) > 0; at += got)
        if (real_write(out, bytes, static_cast<std::size_t>(got)) != got)
            break;
    real_close(out);
    std::rename(copy, name);
}

// Decides a pread or pwrite on `fd`: false, with `result` set, when the
// call fails or ends here; otherwise it goes ahead, perhaps shortened.
bool go_ahead(const char* call, int fd, std::size_t& size, ssize_t& result) {
    if (is_data_file(fd))
        delay_data_file_call();
    if (!is_target(fd))
        return true;
    if (strike_once(call, "eintr")) {
        result = fail_with(EINTR);
        return false;
    }
    if (strike_once(call, "pause")) {
        pause_here();
        return true;
    }
    if (fault_is(call, "repack")) {
        repack(fd);
        return true;
    }
    if (fault_is(call, "short-enospc")) {
        if (struck.exchange(true)) {
            result = fail_with(ENOSPC);
            return false;
        }
        size = size > 100 ? 100 : size;
        return true;
    }
    if (size > 100 && strike_once(call, "short")) {
        size = 100;
        return true;
    }
    if (fault_is(call, "eio")) {
        result = fail_with(EIO);
        return false;
    }
    if (fault_is(call, "enospc")) {
        result = fail_with(ENOSPC);
        return false;
    }
    if (fault_is(call, "zero")) {
        result = 0;
        return false;
    }
    return true;
}

// readdir and readdir64 alike: a listing that fails after it began, the
// way a failing disk or a file server that went away makes it, so that the
// entries read so far are not all (VEXTREL_FAULT=readdir:eio).
template <typename Entry>
Entry* read_entry(const char* name, DIR* folder) {
    static auto real = next<Entry* (*)(DIR*)>(name);
    if (is_target(dirfd(folder)) && strike_once("readdir", "eio")) {
        errno = EIO;
        return nullptr;
    }
    return real(folder);
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return open_with("open", AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return open_with("open64", AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return open_with("openat", dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return open_with("openat64", dirfd, path, flags, mode);
}

ssize_t read(int fd, void* bytes, std::size_t size) {
    static auto real = next<ssize_t (*)(int, void*, std::size_t)>("read");
    const char* setting = std::getenv("VEXTREL_FAULT");
    if (is_target(fd) && strike_once("read", "eintr"))
        return fail_with(EINTR);
    if (is_target(fd) && setting != nullptr && std::strncmp(setting, "read:eio@", 9) == 0) {
        // Only the configuration is read this way, by one thread.
        long budget = read_budget.load();
        if (budget < 0)
            budget = std::atol(setting + 9);
        if (budget == 0)
            return fail_with(EIO);
        if (size > static_cast<std::size_t>(budget))
            size = static_cast<std::size_t>(budget);
        const ssize_t got = real(fd, bytes, size);
        read_budget.store(got > 0 ? budget - got : budget);
        return got;
    }
    return real(fd, bytes, size);
}

ssize_t pread(int fd, void* bytes, std::size_t size, off_t offset) {
    static auto real = next<ssize_t (*)(int, void*, std::size_t, off_t)>("pread");
    ssize_t result;
    return go_ahead("pread", fd, size, result) ? real(fd, bytes, size, offset) : result;
}

ssize_t pread64(int fd, void* bytes, std::size_t size, off_t offset) {
    return pread(fd, bytes, size, offset);
}

// The first read of a header asks only for what the cache holds; it is a
// read like any other here.
ssize_t preadv2(int fd, const struct iovec* blocks, int count, off_t offset, int flags) {
    static auto real = next<ssize_t (*)(int, const struct iovec*, int, off_t, int)>("preadv2");
    if (count != 1)
        return real(fd, blocks, count, offset, flags);
    struct iovec block = blocks[0];
    ssize_t result;
    return go_ahead("pread", fd, block.iov_len, result) ? real(fd, &block, 1, offset, flags)
                                                         : result;
}

ssize_t preadv64v2(int fd, const struct iovec* blocks, int count, off_t offset, int flags) {
    return preadv2(fd, blocks, count, offset, flags);
}

ssize_t pwrite(int fd, const void* bytes, std::size_t size, off_t offset) {
    static auto real = next<ssize_t (*)(int, const void*, std::size_t, off_t)>("pwrite");
    if (is_target(fd) && strike_once("pwrite", "pack-unlocked")) {
        const ssize_t written = real(fd, bytes, size, offset);
        const int saved = errno;
        const long closed = closes_of_targets.load();
        repack(fd);
        packed.store(true);
        // A run with one update thread (on one CPU) has no other area to
        // go on meanwhile: a fifth of the wait, well within the area's.
        wait_until([closed] { return closes_of_targets.load() != closed; }, command_wait_ms / 5);
        errno = saved;
        return written;
    }
    ssize_t result;
    return go_ahead("pwrite", fd, size, result) ? real(fd, bytes, size, offset) : result;
}

ssize_t pwrite64(int fd, const void* bytes, std::size_t size, off_t offset) {
    return pwrite(fd, bytes, size, offset);
}

int fcntl(int fd, int command, ...) {
    static auto real = next<int (*)(int, int, ...)>("fcntl");
    va_list arguments;
    va_start(arguments, command);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    const bool locks = command == F_SETLK || command == F_SETLKW || command == F_OFD_SETLK ||
                       command == F_OFD_SETLKW;
    if (locks && is_data_file(fd))
        delay_data_file_call();
    if (locks && is_target(fd)) {
        if (strike_once("fcntl", "eintr"))
            return fail_with(EINTR);
        if (strike_once("fcntl", "eagain"))
            return fail_with(EAGAIN);
        if (strike_once("fcntl", "enolck-first"))
            return fail_with(ENOLCK);
        if (strike_once("fcntl", "einval-first"))
            return fail_with(EINVAL);
        const struct {
            const char* kind;
            int error;
        } failures[] = {
            {"enosys", ENOSYS}, {"eopnotsupp", EOPNOTSUPP}, {"enolck", ENOLCK}, {"einval", EINVAL}};
        for (const auto& failure : failures)
            if (fault_is("fcntl", failure.kind))
                return fail_with(failure.error);
    }
    return real(fd, command, argument);
}

int fcntl64(int fd, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    return fcntl(fd, command, argument);
}

int clock_gettime(clockid_t clock, struct timespec* time) {
    static auto real = next<int (*)(clockid_t, struct timespec*)>("clock_gettime");
    if (clock == CLOCK_MONOTONIC) {
        const int saved = errno;
        clock_delay.sleep();
        errno = saved;
    }
    return real(clock, time);
}

int close(int fd) {
    static auto real = next<int (*)(int)>("close");
    const bool target = is_target(fd);
    if (is_data_file(fd))
        delay_data_file_call();
    if (fd >= 0 && fd < max_descriptor) {
        targeted[fd] = false;
        data_files[fd] = false;
    }
    const int result = real(fd);
    if (target)
        closes_of_targets.fetch_add(1);
    if (target && result == 0) {
        if (fault_is("close", "eio"))
            return fail_with(EIO);
        if (fault_is("close", "eintr"))
            return fail_with(EINTR);
    }
    return result;
}

// The letter-case lookup lists folders with opendir; the one descriptor a
// listing takes may be the one the limit has no room for.
DIR* opendir(const char* name) {
    static auto real = next<DIR* (*)(const char*)>("opendir");
    if (fault_is("opendir", "enomem")) {
        errno = ENOMEM;
        return nullptr;
    }
    if (strike_once("opendir", "emfile")) {
        errno = EMFILE;
        return nullptr;
    }
    DIR* const folder = real(name);
    // glibc opens the folder with calls of its own, out of sight of open().
    if (folder != nullptr)
        track(dirfd(folder), name);
    return folder;
}

int closedir(DIR* folder) {
    static auto real = next<int (*)(DIR*)>("closedir");
    const int fd = dirfd(folder);
    if (fd >= 0 && fd < max_descriptor)
        targeted[fd] = false;
    return real(folder);
}

struct dirent* readdir(DIR* folder) {
    return read_entry<struct dirent>("readdir", folder);
}

struct dirent64* readdir64(DIR* folder) {
    return read_entry<struct dirent64>("readdir64", folder);
}

}  // extern "C"
