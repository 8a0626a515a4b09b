// vextrel_hold_lock DATA-FILE MILLISECONDS READY-FILE
// vextrel_hold_lock --probe DATA-FILE
//
// Behaves like a tosser adding a message: takes the header lock on
// DATA-FILE, reads the header, creates READY-FILE to say it holds the lock,
// waits MILLISECONDS, then writes its copy of the header back with byte 4
// increased by one and releases the lock. A header update that ignored the
// lock would have its fields overwritten by this stale copy.
//
// With --probe it tries the lock once, the way a tosser that does not wait
// does, and exits with 0 when it got it, 3 when another process holds it.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "hold_lock.h"

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--probe") {
        switch (vextrel::testing::probe_header_lock(argv[2])) {
        case vextrel::testing::Probe::free:
            return 0;
        case vextrel::testing::Probe::held_elsewhere:
            return 3;
        case vextrel::testing::Probe::failed:
            break;
        }
        std::perror(argv[2]);
        return 1;
    }
    if (argc != 4) {
        std::fputs("usage: vextrel_hold_lock DATA-FILE MILLISECONDS READY-FILE\n"
                   "       vextrel_hold_lock --probe DATA-FILE\n",
                   stderr);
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
