// vextrel_slow_fs SOURCE MOUNTPOINT DELAY_US cached|uncached
//
// A model of message bases on a file server: a FUSE passthrough of the
// folder SOURCE at MOUNTPOINT that answers every request after DELAY_US
// microseconds, as a remote disk would. "cached" lets the kernel keep
// entries, attributes and file contents, as in a run soon after another;
// "uncached" keeps none of them. Runs in the foreground until unmounted
// (fusermount3 -u MOUNTPOINT). bench/run times vextrel on it.

#define FUSE_USE_VERSION 31
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string source;
useconds_t delay_us = 0;
bool cached = false;

std::string real(const char* path) {
    return source + path;
}

void answer_late() {
    if (delay_us > 0)
        usleep(delay_us);
}

int result(int value) {
    return value < 0 ? -errno : value;
}

void* on_init(fuse_conn_info*, fuse_config* config) {
    const double timeout = cached ? 3600.0 : 0.0;
    config->entry_timeout = timeout;
    config->attr_timeout = timeout;
    config->negative_timeout = timeout;
    config->kernel_cache = cached ? 1 : 0;
    config->use_ino = 1;  // the files' own inode numbers, so hard links stay one file
    return nullptr;
}

int on_getattr(const char* path, struct stat* status, fuse_file_info* file) {
    answer_late();
    return result(file != nullptr ? fstat(static_cast<int>(file->fh), status)
                                  : lstat(real(path).c_str(), status));
}

int on_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
               fuse_readdir_flags) {
    answer_late();
    DIR* dir = opendir(real(path).c_str());
    if (dir == nullptr)
        return -errno;
    while (const dirent* entry = readdir(dir))
        fill(buffer, entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    closedir(dir);
    return 0;
}

int on_open(const char* path, fuse_file_info* file) {
    answer_late();
    const int fd = open(real(path).c_str(), file->flags & ~O_NONBLOCK);
    if (fd < 0)
        return -errno;
    file->fh = static_cast<std::uint64_t>(fd);
    file->keep_cache = cached ? 1 : 0;
    return 0;
}

int on_read(const char*, char* bytes, std::size_t size, off_t offset, fuse_file_info* file) {
    answer_late();
    return result(static_cast<int>(pread(static_cast<int>(file->fh), bytes, size, offset)));
}

int on_write(const char*, const char* bytes, std::size_t size, off_t offset,
             fuse_file_info* file) {
    answer_late();
    return result(static_cast<int>(pwrite(static_cast<int>(file->fh), bytes, size, offset)));
}

int on_flush(const char*, fuse_file_info*) {
    answer_late();
    return 0;
}

int on_release(const char*, fuse_file_info* file) {
    close(static_cast<int>(file->fh));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fputs("usage: vextrel_slow_fs SOURCE MOUNTPOINT DELAY_US cached|uncached\n", stderr);
        return 2;
    }
    source = argv[1];
    delay_us = static_cast<useconds_t>(std::atol(argv[3]));
    cached = std::strcmp(argv[4], "cached") == 0;
    fuse_operations operations{};
    operations.init = on_init;
    operations.getattr = on_getattr;
    operations.readdir = on_readdir;
    operations.open = on_open;
    operations.read = on_read;
    operations.write = on_write;
    operations.flush = on_flush;
    operations.release = on_release;
    // Enough threads that no request waits for another one's delay.
    char* fuse_argv[] = {argv[0], const_cast<char*>("-f"), const_cast<char*>("-o"),
                         const_cast<char*>("max_threads=128"), argv[2], nullptr};
    return fuse_main(5, fuse_argv, &operations, nullptr);
}
