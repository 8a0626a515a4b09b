// vextrel_floor DIR N [exact|lower] [typed|plain] [THREADS]
//
// The least a sequential update of a synthetic installation can do: for each
// of its N data files, open, lock the header, read it, write it back and
// close, with no configuration to scan, no name to look up and no report.
// It clears the three limit fields it writes, so that a run of vextrel after
// it has every header to write again. bench/run times vextrel against it.
// With "typed" it also makes vextrel's two checks: after the open, that the
// file is a regular file, and after the write, that its name still leads to
// the file written; two more calls per area. With THREADS, that many
// threads share the files, each taking the next one, in no order: the
// parallel floor, the least any overlap of the same calls can take.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "installation.h"
#include "msgbase/header_fields.h"

namespace {

namespace header_field = vextrel::header_field;

bool update(const std::string& name, bool typed) {
    const int fd = open(name.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat status {};
    if (typed && (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))) {
        close(fd);
        return false;
    }
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_len = 1;
    unsigned char header[256];
    bool done = fcntl(fd, F_SETLK, &range) == 0 && pread(fd, header, sizeof header, 0) == 256;
    if (done) {
        std::memset(header + header_field::skip, 0, 4);
        std::memset(header + header_field::max, 0, 6);  // max and days
        done = pwrite(fd, header, sizeof header, 0) == 256;
    }
    struct stat named {};
    if (typed && done)
        done = stat(name.c_str(), &named) == 0 && named.st_ino == status.st_ino &&
               named.st_dev == status.st_dev;
    return close(fd) == 0 && done;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || chdir(argv[1]) != 0) {
        std::fputs("usage: vextrel_floor DIR N [exact|lower] [typed|plain] [THREADS]\n", stderr);
        return 2;
    }
    const long count = std::atol(argv[2]);
    const bool lower = argc > 3 && std::strcmp(argv[3], "lower") == 0;
    const bool typed = argc > 4 && std::strcmp(argv[4], "typed") == 0;
    const long thread_count = argc > 5 ? std::atol(argv[5]) : 1;
    std::atomic<long> next{0};
    std::atomic<bool> failed{false};
    const auto update_files = [&] {
        for (long i = next++; i < count && !failed; i = next++) {
            const std::string name = vextrel::bench::data_file_name(i, lower);
            if (!update(name, typed)) {
                std::perror(name.c_str());
                failed = true;
            }
        }
    };
    if (thread_count <= 1) {
        update_files();
    } else {
        std::vector<std::thread> threads;
        for (long t = 0; t < thread_count; ++t)
            threads.emplace_back(update_files);
        for (std::thread& thread : threads)
            thread.join();
    }
    return failed ? 1 : 0;
}
