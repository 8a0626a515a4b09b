/*
 * Carries out the data file operations with POSIX calls on the descriptor kept in the file's
 * `native`. A successful open comes first and the close last, with transfers and locking between
 * them. Each transfer passes its own offset, so the descriptor's file position is neither used nor
 * moved. The lock is a record lock and belongs to the process: closing another descriptor of the
 * same file in this process drops it too.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "msgbase/data_file.h"

namespace vextrel {
namespace {

int descriptor(const DataFile& file) {
    return static_cast<int>(file.native);
}

}  // namespace

bool open_data_file(const std::string& name, DataFile& file) {
    // O_NONBLOCK keeps a FIFO or a device from stalling the run; positional
    // reads then refuse anything that cannot be read like a file.
    int fd;
    do
        fd = open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    // A failed open stores -1, the value a fresh DataFile starts with.
    file.native = fd;
    return fd >= 0;
}

bool read_at_start(DataFile& file, unsigned char* bytes, std::size_t size) {
    std::size_t done = 0;
    // A short read goes on where it stopped: after 100 of 256 bytes, the next call asks for 156 at
    // offset 100.
    while (done < size) {
        const ssize_t count = pread(descriptor(file), bytes + done, size - done,
                                    static_cast<off_t>(done));
        if (count < 0 && errno == EINTR)
            continue;
        // Zero means end of file: a 200-byte file asked for 256 fails here, with `bytes` already
        // partly filled.
        if (count <= 0)
            return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

bool write_at_start(DataFile& file, const unsigned char* bytes, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t count = pwrite(descriptor(file), bytes + done, size - done,
                                     static_cast<off_t>(done));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

namespace {

struct flock first_byte(short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    // A length of 0 would reach to the end of the file, however far it grows.
    range.l_len = 1;
    return range;
}

}  // namespace

LockAttempt try_lock_first_byte(DataFile& file) {
    struct flock range = first_byte(F_WRLCK);
    int result;
    do
        result = fcntl(descriptor(file), F_SETLK, &range);
    while (result < 0 && errno == EINTR);
    if (result == 0)
        return LockAttempt::locked;
    // Any other error means this file system keeps no locks for anyone.
    return errno == EACCES || errno == EAGAIN ? LockAttempt::held_elsewhere
                                              : LockAttempt::unsupported;
}

void unlock_first_byte(DataFile& file) {
    struct flock range = first_byte(F_UNLCK);
    fcntl(descriptor(file), F_SETLK, &range);
}

void sleep_milliseconds(unsigned milliseconds) {
    struct timespec pause {};
    pause.tv_sec = static_cast<time_t>(milliseconds / 1000);
    // 1500 ms becomes 1 s and 500000000 ns; the nanoseconds must stay below one billion.
    pause.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    // An interrupted sleep leaves the remaining time in `pause`, so the next pass sleeps only
    // that.
    while (nanosleep(&pause, &pause) < 0 && errno == EINTR) {
    }
}

bool close_data_file(DataFile& file) {
    const int result = close(descriptor(file));
    file.native = -1;
    // After EINTR the descriptor is gone on Linux and the outcome unknown.
    return result == 0;
}

}  // namespace vextrel
