#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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
    file.native = fd;
    return fd >= 0;
}

bool read_at_start(DataFile& file, unsigned char* bytes, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t count = pread(descriptor(file), bytes + done, size - done,
                                    static_cast<off_t>(done));
        if (count < 0 && errno == EINTR)
            continue;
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

bool close_data_file(DataFile& file) {
    const int result = close(descriptor(file));
    file.native = -1;
    // After EINTR the descriptor is gone on Linux and the outcome unknown.
    return result == 0;
}

}  // namespace vextrel
