#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>

#include "common/files.h"
#include "common/files_platform.h"

namespace vextrel {
namespace {

int descriptor(const FileHandle& handle) {
    return static_cast<int>(handle.native());
}

FileHandle open_retrying(const std::string& name, int flags) {
    int fd;
    do
        fd = ::open(name.c_str(), flags);
    while (fd < 0 && errno == EINTR);
    return FileHandle(fd);
}

// Linux gives each open file its own lock, which no other descriptor's
// close can drop; elsewhere the classic process-wide lock is taken.
#ifdef F_OFD_SETLK
constexpr int set_lock = F_OFD_SETLK;
#else
constexpr int set_lock = F_SETLK;
#endif

struct flock first_byte(short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 1;
    return range;
}

FileIdentity identity_of(const struct stat& status) {
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

bool out_of_descriptors(int error) {
    return error == EMFILE || error == ENFILE;
}

// The folder handle of one listing, closed on every path out.
class Folder {
  public:
    explicit Folder(const std::string& name) {
        do
            dir_ = opendir(name.empty() ? "." : name.c_str());
        while (dir_ == nullptr && errno == EINTR);
    }
    ~Folder() {
        if (dir_ != nullptr)
            closedir(dir_);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    DIR* get() const { return dir_; }

  private:
    DIR* dir_ = nullptr;
};

}  // namespace

bool platform::close_file(std::intptr_t native) {
    // After EINTR the descriptor is gone on Linux and the outcome unknown.
    return ::close(static_cast<int>(native)) == 0;
}

long long platform::read_at(std::intptr_t native, unsigned char* bytes, std::size_t size,
                            std::uint64_t offset) {
    ssize_t count;
    do
        count = pread(static_cast<int>(native), bytes, size, static_cast<off_t>(offset));
    while (count < 0 && errno == EINTR);
    return count;
}

long long platform::write_at(std::intptr_t native, const unsigned char* bytes, std::size_t size,
                             std::uint64_t offset) {
    ssize_t count;
    do
        count = pwrite(static_cast<int>(native), bytes, size, static_cast<off_t>(offset));
    while (count < 0 && errno == EINTR);
    return count;
}

bool InputFile::open(const std::string& name) {
    handle_ = open_retrying(name, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    struct stat status {};
    if (handle_.is_open() && (fstat(descriptor(handle_), &status) != 0 || S_ISDIR(status.st_mode)))
        handle_ = FileHandle();
    return handle_.is_open();
}

bool InputFile::read(unsigned char* bytes, std::size_t size, std::size_t& count) {
    for (;;) {
        const ssize_t got = ::read(descriptor(handle_), bytes, size);
        if (got >= 0) {
            count = static_cast<std::size_t>(got);
            return true;
        }
        if (errno != EINTR)
            return false;
    }
}

OpenResult DataFile::open(const std::string& name) {
    // O_NONBLOCK keeps the open of a FIFO or a device from stalling the run,
    // and makes the open of a file that a file server holds leased for a
    // client fail at once, after asking the client to let go, instead of
    // waiting for it without bound.
    name_ = name;
    FileHandle opened = open_retrying(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (!opened.is_open()) {
        if (errno == ENOMEM)
            throw std::bad_alloc();
        if (out_of_descriptors(errno))
            return OpenResult::no_descriptor;
        // "No such device or address": a socket, or a device with nothing
        // behind it, as /dev/tty in a run without a terminal. It is there,
        // and it is no file.
        if (errno == ENXIO)
            return OpenResult::not_a_file;
        return errno == EWOULDBLOCK || errno == EAGAIN ? OpenResult::in_use
                                                       : OpenResult::not_found;
    }
    handle_ = std::move(opened);
    struct stat status {};
    if (fstat(descriptor(handle_), &status) != 0 || !S_ISREG(status.st_mode)) {
        handle_ = FileHandle();
        return OpenResult::not_a_file;
    }
    identity_ = identity_of(status);
    return OpenResult::opened;
}

bool DataFile::identity_by_name(FileIdentity& identity) const {
    return identity_of_name(name_, identity);
}

bool DataFile::is_still_at_its_name() {
    // The name's own entry is the file itself for anything but a link, so
    // a link costs a second call and nothing else does.
    struct stat status {};
    if (lstat(name_.c_str(), &status) != 0)
        return false;
    through_a_link_ = S_ISLNK(status.st_mode);
    if (through_a_link_ && stat(name_.c_str(), &status) != 0)
        return false;
    return identity_of(status) == identity_;
}

bool identity_of_name(const std::string& name, FileIdentity& identity) {
    struct stat status {};
    if (stat(name.empty() ? "." : name.c_str(), &status) != 0)
        return false;
    identity = identity_of(status);
    return true;
}

LockAttempt lock_attempt_after_error(unsigned long error) {
    switch (error) {
    case EACCES:
    case EAGAIN:
        return LockAttempt::held_elsewhere;
    case ENOSYS:
    case EOPNOTSUPP:
#if ENOTSUP != EOPNOTSUPP
    case ENOTSUP:
#endif
        return LockAttempt::unsupported;
    default:
        // ENOLCK from a file server whose lock service is down, say: the
        // tosser's own lock fails there too, and its write with it.
        return LockAttempt::failed;
    }
}

LockAttempt DataFile::try_lock_first_byte() {
    struct flock range = first_byte(F_WRLCK);
    int result;
    do
        result = fcntl(descriptor(handle_), set_lock, &range);
    while (result < 0 && errno == EINTR);
    if (result == 0)
        return LockAttempt::locked;
    return lock_attempt_after_error(static_cast<unsigned long>(errno));
}

bool DataFile::close() {
    // The close releases the lock; an unlock call first would add nothing.
    return handle_.close();
}

bool header_lock_is_per_open_file() {
    return set_lock != F_SETLK;
}

bool file_names_are_case_sensitive() {
    return true;
}

FolderListing read_folder(const std::string& folder, std::vector<std::string>& names) {
    const Folder dir(folder);
    if (dir.get() == nullptr) {
        // glibc's opendir answers ENOMEM when it cannot get its buffer.
        if (errno == ENOMEM)
            throw std::bad_alloc();
        return out_of_descriptors(errno) ? FolderListing::no_descriptor
                                         : FolderListing::not_a_folder;
    }
    for (;;) {
        // readdir tells its end from a failure only by errno.
        errno = 0;
        const dirent* entry = readdir(dir.get());
        if (entry == nullptr)
            break;
        names.emplace_back(entry->d_name);
#ifdef _DIRENT_HAVE_D_TYPE
        if (entry->d_type == DT_DIR)
            names.back() += '/';
#endif
    }
    if (errno == ENOMEM)
        throw std::bad_alloc();
    return errno == 0 ? FolderListing::listed : FolderListing::failed;
}

unsigned free_descriptors() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return ~0u;
    // A limit this large leaves room enough, whatever is open.
    constexpr rlim_t plenty = 4096;
    if (limit.rlim_cur >= plenty)
        return ~0u;
    const int most = static_cast<int>(limit.rlim_cur);
    int taken = 0;
    if (DIR* open_files = opendir("/proc/self/fd")) {
        // Its entries are the open descriptors, its own among them. Only
        // those below the limit count: valgrind keeps its own above it.
        while (const dirent* entry = readdir(open_files))
            taken += entry->d_name[0] != '.' && std::atol(entry->d_name) < most;
        closedir(open_files);
        --taken;
    } else if (out_of_descriptors(errno)) {
        return 0;
    } else {
        for (int fd = 0; fd < most; ++fd)
            taken += fcntl(fd, F_GETFD) >= 0;
    }
    return taken < most ? static_cast<unsigned>(most - taken) : 0u;
}

int cpu_wait_percent_of_this_thread() {
#ifdef __linux__
    // The nanoseconds the thread has run, then those it has waited to run.
    std::FILE* stats = std::fopen("/proc/thread-self/schedstat", "re");
    if (stats == nullptr)
        return -1;
    unsigned long long ran = 0;
    unsigned long long waited = 0;
    const bool read = std::fscanf(stats, "%llu %llu", &ran, &waited) == 2;
    std::fclose(stats);
    if (!read || ran + waited == 0)
        return -1;
    return static_cast<int>(waited * 100 / (ran + waited));
#else
    return -1;
#endif
}

std::chrono::nanoseconds process_cpu_time() {
    struct timespec used {};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used) != 0)
        return std::chrono::nanoseconds(0);
    return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

void prepare_standard_streams() {
    std::signal(SIGPIPE, SIG_IGN);
    for (int standard = 0; standard <= 2; ++standard) {
        if (fcntl(standard, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free descriptor is the closed one. Read-only, the
        // placeholder makes every write to the stream fail, as a closed one
        // would.
        const int placeholder = ::open("/dev/null", O_RDONLY | O_NOCTTY);
        if (placeholder >= 0 && placeholder != standard)
            ::close(placeholder);
    }
}

unsigned usable_cpus() {
#ifdef __linux__
    // Those of the process's affinity, which taskset or a container narrows.
    // The C library clears the part of the set that the kernel leaves.
    cpu_set_t cpus;
    const long count = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
#else
    // No affinity that every system has: the CPUs online.
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
#endif
    return count > 0 ? static_cast<unsigned>(count) : 1u;
}

void set_thread_stack_size(std::size_t bytes) {
#if defined(__GLIBC__)
    pthread_attr_t attributes;
    if (pthread_getattr_default_np(&attributes) != 0)
        return;
    if (pthread_attr_setstacksize(&attributes, bytes) == 0)
        pthread_setattr_default_np(&attributes);
    pthread_attr_destroy(&attributes);
#else
    (void)bytes;
#endif
}

void sleep_milliseconds(unsigned milliseconds) {
    struct timespec pause {};
    pause.tv_sec = static_cast<time_t>(milliseconds / 1000);
    pause.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (nanosleep(&pause, &pause) < 0 && errno == EINTR) {
    }
}

}  // namespace vextrel
