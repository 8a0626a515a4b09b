#include <windows.h>

#include <new>

#include "common/files.h"
#include "common/files_platform.h"

namespace vextrel {
namespace {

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

// Legacy device names (COM1, NUL, CON, also with an extension, as in
// COM1.SQD) resolve to a device path, \\.\COM1, without being opened.
bool names_a_device(const std::string& name) {
    const DWORD needed = GetFullPathNameA(name.c_str(), 0, nullptr, nullptr);
    if (needed == 0)
        return false;
    std::string full(needed, '\0');
    const DWORD length = GetFullPathNameA(name.c_str(), needed, full.data(), nullptr);
    return length > 0 && length < needed && full.compare(0, 4, "\\\\.\\") == 0;
}

bool identity_of(HANDLE file, FileIdentity& identity) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(file, &information))
        return false;
    identity.volume = information.dwVolumeSerialNumber;
    identity.file = (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
    return true;
}

// Opened for no access at all, a file cannot be kept from anyone; with
// backup semantics a folder opens too.
FileHandle open_for_identity(const std::string& name) {
    return FileHandle(reinterpret_cast<std::intptr_t>(
        CreateFileA(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)));
}

OVERLAPPED at_offset(std::uint64_t offset) {
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(offset);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return position;
}

// One ReadFile or WriteFile of at most a gigabyte.
DWORD chunk(std::size_t size) {
    return size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
}

}  // namespace

bool platform::close_file(std::intptr_t native) {
    return CloseHandle(reinterpret_cast<HANDLE>(native)) != 0;
}

long long platform::read_at(std::intptr_t native, unsigned char* bytes, std::size_t size,
                            std::uint64_t offset) {
    OVERLAPPED position = at_offset(offset);
    DWORD count = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(native), bytes, chunk(size), &count, &position))
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    return count;
}

long long platform::write_at(std::intptr_t native, const unsigned char* bytes, std::size_t size,
                             std::uint64_t offset) {
    OVERLAPPED position = at_offset(offset);
    DWORD count = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(native), bytes, chunk(size), &count, &position))
        return -1;
    return count;
}

bool InputFile::open(const std::string& name) {
    // A folder does not open without FILE_FLAG_BACKUP_SEMANTICS.
    handle_ = open_existing(name, GENERIC_READ);
    return handle_.is_open();
}

bool InputFile::read(unsigned char* bytes, std::size_t size, std::size_t& count) {
    DWORD got = 0;
    if (!ReadFile(handle(handle_), bytes, chunk(size), &got, nullptr))
        return false;
    count = got;
    return true;
}

OpenResult DataFile::open(const std::string& name) {
    name_ = name;
    if (names_a_device(name))
        return OpenResult::not_a_file;
    handle_ = open_existing(name, GENERIC_READ | GENERIC_WRITE);
    if (!handle_.is_open()) {
        switch (GetLastError()) {
        case ERROR_SHARING_VIOLATION:
            // A node that holds the base open without sharing its writes.
            return OpenResult::in_use;
        case ERROR_TOO_MANY_OPEN_FILES:
            return OpenResult::no_descriptor;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            throw std::bad_alloc();
        default:
            return OpenResult::not_found;
        }
    }
    // Whatever the name did not give away: a device by another name, a pipe.
    if (GetFileType(handle(handle_)) != FILE_TYPE_DISK || !identity_of(handle(handle_), identity_)) {
        handle_ = FileHandle();
        return OpenResult::not_a_file;
    }
    return OpenResult::opened;
}

bool DataFile::identity_by_name(FileIdentity& identity) const {
    return !names_a_device(name_) && identity_of_name(name_, identity);
}

bool DataFile::is_still_at_its_name() const {
    FileIdentity now;
    return identity_of_name(name_, now) && now == identity_;
}

bool identity_of_name(const std::string& name, FileIdentity& identity) {
    const FileHandle file = open_for_identity(name.empty() ? "." : name);
    return file.is_open() && identity_of(handle(file), identity);
}

LockAttempt lock_attempt_after_error(unsigned long error) {
    switch (error) {
    case ERROR_LOCK_VIOLATION:
    case ERROR_IO_PENDING:
        return LockAttempt::held_elsewhere;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
        return LockAttempt::unsupported;
    default:
        return LockAttempt::failed;
    }
}

LockAttempt DataFile::try_lock_first_byte() {
    OVERLAPPED position = at_offset(0);
    if (LockFileEx(handle(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &position))
        return LockAttempt::locked;
    return lock_attempt_after_error(GetLastError());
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

FolderListing read_folder(const std::string&, std::vector<std::string>&) {
    // Never needed: the system itself matches names without regard to case.
    return FolderListing::not_a_folder;
}

unsigned free_descriptors() {
    // Handles have no limit of their own worth counting.
    return ~0u;
}

int cpu_wait_percent_of_this_thread() {
    return -1;
}

std::chrono::nanoseconds process_cpu_time() {
    FILETIME created{};
    FILETIME ended{};
    FILETIME kernel{};
    FILETIME user{};
    if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user))
        return std::chrono::nanoseconds(0);
    const auto ticks = [](const FILETIME& time) {
        return (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
    };
    // In units of 100 nanoseconds.
    return std::chrono::nanoseconds((ticks(kernel) + ticks(user)) * 100);
}

unsigned usable_cpus() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0)
        return 1;
    unsigned count = 0;
    for (; process != 0; process &= process - 1)
        ++count;
    return count;
}

void set_thread_stack_size(std::size_t) {
    // A Windows thread's stack is reserved address space, committed only as
    // it is used.
}

void sleep_milliseconds(unsigned milliseconds) {
    Sleep(milliseconds);
}

void prepare_standard_streams() {
    // Windows has no SIGPIPE, and a closed standard handle is never given
    // to a file the run opens.
}

}  // namespace vextrel
