// vextrel_hold_lock DATA-FILE MILLISECONDS READY-FILE
// vextrel_hold_lock --lease DATA-FILE MILLISECONDS READY-FILE
// vextrel_hold_lock --probe DATA-FILE
//
// Behaves like a tosser adding a message: takes the header lock on
// DATA-FILE, reads the header, creates READY-FILE to say it holds the lock,
// waits, then writes its copy of the header back with one message more and
// releases the lock. A header update that ignored the lock would have its
// fields overwritten by this stale copy. It waits MILLISECONDS, or until
// READY-FILE is removed, whichever comes first; a negative MILLISECONDS
// waits only for the removal, so that the test decides when the lock goes.
//
// With --lease it behaves like a file server that holds DATA-FILE open for a
// client: it takes a read lease on it, creates READY-FILE, and gives the
// lease up after the same wait. Another process's open for writing then
// waits for it, or fails at once when it must not wait.
//
// With --probe it tries the lock once, the way a tosser that does not wait
// does, and exits with 0 when it got it, 3 when another process holds it.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "hold_lock.h"
#include "message_base.h"

namespace {

bool create(const char* name) {
    std::FILE* file = std::fopen(name, "w");
    return file != nullptr && std::fclose(file) == 0;
}

void wait_for(long milliseconds, const char* ready) {
    const auto start = std::chrono::steady_clock::now();
    while (access(ready, F_OK) == 0 &&
           (milliseconds < 0 || std::chrono::steady_clock::now() - start <
                                    std::chrono::milliseconds(milliseconds)))
        usleep(1000);
}

int hold_lock(const char* name, long milliseconds, const char* ready) {
    const int fd = vextrel::testing::take_header_lock(name);
    std::string header(256, '\0');
    if (fd < 0 || pread(fd, header.data(), header.size(), 0) != 256) {
        std::perror(name);
        return 1;
    }
    if (!create(ready))
        return 1;
    wait_for(milliseconds, ready);
    header = vextrel::testing::with_message_tossed(header);
    if (pwrite(fd, header.data(), header.size(), 0) != 256)
        return 1;
    return close(fd) == 0 ? 0 : 1;
}

int hold_lease(const char* name, long milliseconds, const char* ready) {
    // The kernel asks the holder to let go with SIGIO, which would end it.
    std::signal(SIGIO, SIG_IGN);
    const int fd = open(name, O_RDONLY);
    if (fd < 0 || fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
        std::perror(name);
        return 1;
    }
    if (!create(ready))
        return 1;
    wait_for(milliseconds, ready);
    return fcntl(fd, F_SETLEASE, F_UNLCK) == 0 && close(fd) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string first = argc > 1 ? argv[1] : "";
    if (argc == 3 && first == "--probe") {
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
    if (argc == 5 && first == "--lease")
        return hold_lease(argv[2], std::atol(argv[3]), argv[4]);
    if (argc == 4)
        return hold_lock(argv[1], std::atol(argv[2]), argv[3]);
    std::fputs("usage: vextrel_hold_lock DATA-FILE MILLISECONDS READY-FILE\n"
               "       vextrel_hold_lock --lease DATA-FILE MILLISECONDS READY-FILE\n"
               "       vextrel_hold_lock --probe DATA-FILE\n",
               stderr);
    return 2;
}
