// Holds the message base's header lock (an exclusive lock on byte 0 of a
// data file) from another process, the way a tosser does while it changes
// the header.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace vextrel::testing {

inline struct flock header_range() {
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 1;
    return range;
}

/// Takes the lock on `name`, waiting for it if need be; returns the
/// descriptor that holds it, or -1. Closing the descriptor releases it.
inline int take_header_lock(const std::string& name) {
    const int fd = open(name.c_str(), O_RDWR);
    if (fd < 0)
        return -1;
    struct flock range = header_range();
    if (fcntl(fd, F_SETLKW, &range) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

enum class Probe { free, held_elsewhere, failed };

/// Tries once, without waiting, to take the lock on `name` and lets it go
/// again at once: tells whether another process holds it.
inline Probe probe_header_lock(const std::string& name) {
    const int fd = open(name.c_str(), O_RDWR);
    if (fd < 0)
        return Probe::failed;
    struct flock range = header_range();
    const int result = fcntl(fd, F_SETLK, &range);
    const bool busy = result != 0 && (errno == EACCES || errno == EAGAIN);
    close(fd);
    return result == 0 ? Probe::free : busy ? Probe::held_elsewhere : Probe::failed;
}

}  // namespace vextrel::testing
