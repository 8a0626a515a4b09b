// vextrel_hold_lock DATA-FILE MILLISECONDS READY-FILE
//
// Behaves like a tosser adding a message: takes the header lock on
// DATA-FILE, reads the header, creates READY-FILE to say it holds the lock,
// waits MILLISECONDS, then writes its copy of the header back with byte 4
// increased by one and releases the lock. A header update that ignored the
// lock would have its fields overwritten by this stale copy.

#include <cstdio>
#include <cstdlib>

#include "hold_lock.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: vextrel_hold_lock DATA-FILE MILLISECONDS READY-FILE\n", stderr);
        return 2;
    }
    const int fd = vextrel::testing::take_header_lock(argv[1]);
    unsigned char header[256];
    if (fd < 0 || pread(fd, header, sizeof header, 0) != sizeof header) {
        std::perror(argv[1]);
        return 1;
    }
    std::FILE* ready = std::fopen(argv[3], "w");
    if (ready == nullptr || std::fclose(ready) != 0)
        return 1;
    usleep(static_cast<useconds_t>(std::atol(argv[2])) * 1000);
    ++header[4];
    if (pwrite(fd, header, sizeof header, 0) != sizeof header)
        return 1;
    return close(fd) == 0 ? 0 : 1;
}
