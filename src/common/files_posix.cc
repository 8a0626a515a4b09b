#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "common/files.h"

namespace vextrel {
namespace {

int descriptor(std::intptr_t native) {
    return static_cast<int>(native);
}

int open_retrying(const std::string& name, int flags) {
    int fd;
    do
        fd = ::open(name.c_str(), flags);
    while (fd < 0 && errno == EINTR);
    return fd;
}

struct flock first_byte(short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 1;
    return range;
}

// The folder handle of one listing, closed on every path out.
class Folder {
  public:
    explicit Folder(const std::string& name) : dir_(opendir(name.empty() ? "." : name.c_str())) {}
    ~Folder() {
        if (dir_ != nullptr)
            closedir(dir_);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    DIR* get() const { return dir_; }

  private:
    DIR* dir_;
};

}  // namespace

InputFile::~InputFile() {
    close();
}

InputFile::InputFile(InputFile&& other) noexcept : native_(std::exchange(other.native_, -1)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        close();
        native_ = std::exchange(other.native_, -1);
    }
    return *this;
}

bool InputFile::open(const std::string& name) {
    close();
    const int fd = open_retrying(name, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    native_ = fd;
    struct stat status {};
    if (fstat(fd, &status) != 0 || S_ISDIR(status.st_mode)) {
        close();
        return false;
    }
    return true;
}

bool InputFile::read(unsigned char* bytes, std::size_t size, std::size_t& count) {
    for (;;) {
        const ssize_t got = ::read(descriptor(native_), bytes, size);
        if (got >= 0) {
            count = static_cast<std::size_t>(got);
            return true;
        }
        if (errno != EINTR)
            return false;
    }
}

void InputFile::close() {
    if (native_ >= 0)
        ::close(descriptor(native_));
    native_ = -1;
}

DataFile::~DataFile() {
    if (native_ >= 0)
        ::close(descriptor(native_));
}

DataFile::DataFile(DataFile&& other) noexcept : native_(std::exchange(other.native_, -1)) {}

DataFile& DataFile::operator=(DataFile&& other) noexcept {
    if (this != &other) {
        if (native_ >= 0)
            ::close(descriptor(native_));
        native_ = std::exchange(other.native_, -1);
    }
    return *this;
}

bool DataFile::open(const std::string& name) {
    // O_NONBLOCK keeps a FIFO or a device from stalling the run; positional
    // reads then refuse anything that cannot be read like a file.
    *this = DataFile();
    native_ = open_retrying(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    return native_ >= 0;
}

bool DataFile::read_at_start(unsigned char* bytes, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t count = pread(descriptor(native_), bytes + done, size - done,
                                    static_cast<off_t>(done));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

bool DataFile::write_at_start(const unsigned char* bytes, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t count = pwrite(descriptor(native_), bytes + done, size - done,
                                     static_cast<off_t>(done));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

LockAttempt DataFile::try_lock_first_byte() {
    struct flock range = first_byte(F_WRLCK);
    int result;
    do
        result = fcntl(descriptor(native_), F_SETLK, &range);
    while (result < 0 && errno == EINTR);
    if (result == 0)
        return LockAttempt::locked;
    // Any other error means this file system keeps no locks for anyone.
    return errno == EACCES || errno == EAGAIN ? LockAttempt::held_elsewhere
                                              : LockAttempt::unsupported;
}

void DataFile::unlock_first_byte() {
    struct flock range = first_byte(F_UNLCK);
    fcntl(descriptor(native_), F_SETLK, &range);
}

bool DataFile::close() {
    const int result = ::close(descriptor(std::exchange(native_, -1)));
    // After EINTR the descriptor is gone on Linux and the outcome unknown.
    return result == 0;
}

bool file_names_are_case_sensitive() {
    return true;
}

bool read_folder(const std::string& folder, std::vector<std::string>& names) {
    const Folder dir(folder);
    if (dir.get() == nullptr)
        return false;
    while (const dirent* entry = readdir(dir.get()))
        names.emplace_back(entry->d_name);
    return true;
}

void sleep_milliseconds(unsigned milliseconds) {
    struct timespec pause {};
    pause.tv_sec = static_cast<time_t>(milliseconds / 1000);
    pause.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (nanosleep(&pause, &pause) < 0 && errno == EINTR) {
    }
}

}  // namespace vextrel
