#include <windows.h>

#include <utility>

#include "common/files.h"

namespace vextrel {
namespace {

const std::intptr_t no_handle = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);

HANDLE handle(std::intptr_t native) {
    return reinterpret_cast<HANDLE>(native);
}

// Sharing everything leaves the message-base software free to keep the
// file open beside us, as it does.
std::intptr_t open_existing(const std::string& name, DWORD access) {
    const HANDLE opened = CreateFileA(name.c_str(), access,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return reinterpret_cast<std::intptr_t>(opened);
}

OVERLAPPED at_offset(std::size_t offset) {
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(offset);
    return position;
}

void close_handle(std::intptr_t native) {
    if (native != no_handle)
        CloseHandle(handle(native));
}

}  // namespace

InputFile::~InputFile() {
    close();
}

InputFile::InputFile(InputFile&& other) noexcept
    : native_(std::exchange(other.native_, no_handle)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        close();
        native_ = std::exchange(other.native_, no_handle);
    }
    return *this;
}

bool InputFile::open(const std::string& name) {
    close();
    // A folder does not open without FILE_FLAG_BACKUP_SEMANTICS.
    native_ = open_existing(name, GENERIC_READ);
    return native_ != no_handle;
}

bool InputFile::read(unsigned char* bytes, std::size_t size, std::size_t& count) {
    DWORD got = 0;
    const DWORD asked = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    if (!ReadFile(handle(native_), bytes, asked, &got, nullptr))
        return false;
    count = got;
    return true;
}

void InputFile::close() {
    close_handle(std::exchange(native_, no_handle));
}

DataFile::~DataFile() {
    close_handle(native_);
}

DataFile::DataFile(DataFile&& other) noexcept
    : native_(std::exchange(other.native_, no_handle)) {}

DataFile& DataFile::operator=(DataFile&& other) noexcept {
    if (this != &other) {
        close_handle(native_);
        native_ = std::exchange(other.native_, no_handle);
    }
    return *this;
}

bool DataFile::open(const std::string& name) {
    *this = DataFile();
    native_ = open_existing(name, GENERIC_READ | GENERIC_WRITE);
    return native_ != no_handle;
}

bool DataFile::read_at_start(unsigned char* bytes, std::size_t size) {
    // A pipe has no offset 0 to read the header from, and may block.
    if (GetFileType(handle(native_)) == FILE_TYPE_PIPE)
        return false;
    std::size_t done = 0;
    while (done < size) {
        OVERLAPPED position = at_offset(done);
        DWORD count = 0;
        if (!ReadFile(handle(native_), bytes + done, static_cast<DWORD>(size - done), &count,
                      &position) ||
            count == 0)
            return false;
        done += count;
    }
    return true;
}

bool DataFile::write_at_start(const unsigned char* bytes, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        OVERLAPPED position = at_offset(done);
        DWORD count = 0;
        if (!WriteFile(handle(native_), bytes + done, static_cast<DWORD>(size - done), &count,
                       &position) ||
            count == 0)
            return false;
        done += count;
    }
    return true;
}

LockAttempt DataFile::try_lock_first_byte() {
    OVERLAPPED position = at_offset(0);
    if (LockFileEx(handle(native_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &position))
        return LockAttempt::locked;
    const DWORD error = GetLastError();
    // Any other error means this file system keeps no locks for anyone.
    return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING
               ? LockAttempt::held_elsewhere
               : LockAttempt::unsupported;
}

void DataFile::unlock_first_byte() {
    OVERLAPPED position = at_offset(0);
    UnlockFileEx(handle(native_), 0, 1, 0, &position);
}

bool DataFile::close() {
    return CloseHandle(handle(std::exchange(native_, no_handle))) != 0;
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
