// Holds the message base's header lock (an exclusive lock on byte 0 of a
// data file) from another process, the way a tosser does while it changes
// the header.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace vextrel::testing {

/// Takes the lock on `name`, waiting for it if need be; returns the
/// descriptor that holds it, or -1. Closing the descriptor releases it.
inline int take_header_lock(const std::string& name) {
    const int fd = open(name.c_str(), O_RDWR);
    if (fd < 0)
        return -1;
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 1;
    if (fcntl(fd, F_SETLKW, &range) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace vextrel::testing
