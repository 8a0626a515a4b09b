#include <windows.h>

#include <utility>

#include "common/files.h"

namespace vextrel {
namespace {

const std::intptr_t no_handle = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);

HANDLE handle(const FileHandle& file) {
    return reinterpret_cast<HANDLE>(file.native());
}

// Sharing everything leaves the message-base software free to keep the
// file open beside us, as it does.
FileHandle open_existing(const std::string& name, DWORD access) {
    const HANDLE opened = CreateFileA(name.c_str(), access,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return FileHandle(reinterpret_cast<std::intptr_t>(opened));
}

OVERLAPPED at_offset(std::size_t offset) {
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(offset);
    return position;
}

// Moves `size` bytes at offset 0 with `call` (ReadFile or WriteFile),
// however many calls it takes; false when one fails or moves nothing.
template <typename Bytes, typename Call>
bool transfer_at_start(const FileHandle& file, Bytes* bytes, std::size_t size, Call call) {
    std::size_t done = 0;
    while (done < size) {
        OVERLAPPED position = at_offset(done);
        DWORD count = 0;
        if (!call(handle(file), bytes + done, static_cast<DWORD>(size - done), &count, &position) ||
            count == 0)
            return false;
        done += count;
    }
    return true;
}

}  // namespace

FileHandle::~FileHandle() {
    if (is_open())
        CloseHandle(handle(*this));
}

FileHandle::FileHandle(FileHandle&& other) noexcept
    : native_(std::exchange(other.native_, no_handle)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        if (is_open())
            CloseHandle(handle(*this));
        native_ = std::exchange(other.native_, no_handle);
    }
    return *this;
}

bool FileHandle::is_open() const {
    return native_ != no_handle;
}

bool FileHandle::close() {
    return CloseHandle(reinterpret_cast<HANDLE>(std::exchange(native_, no_handle))) != 0;
}

bool InputFile::open(const std::string& name) {
    // A folder does not open without FILE_FLAG_BACKUP_SEMANTICS.
    handle_ = open_existing(name, GENERIC_READ);
    return handle_.is_open();
}

bool InputFile::read(unsigned char* bytes, std::size_t size, std::size_t& count) {
    DWORD got = 0;
    const DWORD asked = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    if (!ReadFile(handle(handle_), bytes, asked, &got, nullptr))
        return false;
    count = got;
    return true;
}

bool DataFile::open(const std::string& name) {
    handle_ = open_existing(name, GENERIC_READ | GENERIC_WRITE);
    return handle_.is_open();
}

bool DataFile::is_regular_file() const {
    // COM1, NUL, CON and the like open as character devices, pipes as pipes.
    return GetFileType(handle(handle_)) == FILE_TYPE_DISK;
}

bool DataFile::read_at_start(unsigned char* bytes, std::size_t size, bool& from_disk) {
    // Windows cannot tell cheaply whether the bytes were in its cache.
    from_disk = false;
    return transfer_at_start(handle_, bytes, size, ReadFile);
}

bool DataFile::write_at_start(const unsigned char* bytes, std::size_t size) {
    return transfer_at_start(handle_, bytes, size, WriteFile);
}

LockAttempt DataFile::try_lock_first_byte() {
    OVERLAPPED position = at_offset(0);
    if (LockFileEx(handle(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &position))
        return LockAttempt::locked;
    const DWORD error = GetLastError();
    // Any other error means this file system keeps no locks for anyone.
    return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING
               ? LockAttempt::held_elsewhere
               : LockAttempt::unsupported;
}

bool DataFile::close() {
    // Windows releases a closed handle's locks only at some later moment,
    // so the lock goes first, for the tosser waiting on it. Where none is
    // held, the unlock fails and changes nothing.
    OVERLAPPED position = at_offset(0);
    UnlockFileEx(handle(handle_), 0, 1, 0, &position);
    return handle_.close();
}

bool header_lock_is_per_open_file() {
    return true;
}

bool file_names_are_case_sensitive() {
    return false;
}

bool read_folder(const std::string&, std::vector<std::string>&) {
    // Never needed: the system itself matches names without regard to case.
    return false;
}

void sleep_milliseconds(unsigned milliseconds) {
    Sleep(milliseconds);
}

}  // namespace vextrel
