#include <windows.h>

#include <climits>
#include <cwchar>
#include <new>
#include <string>

#include "common/files.h"
#include "common/files_platform.h"

namespace vextrel {
namespace {

HANDLE handle(const FileHandle& file) {
    return reinterpret_cast<HANDLE>(file.native());
}

constexpr wchar_t verbatim_prefix[] = L"\\\\?\\";  // \\?\, no parsing of what follows
constexpr wchar_t device_prefix[] = L"\\\\.\\";    // \\.\, the device namespace
// \??\, the system's own spelling of \\?\ names.
constexpr wchar_t object_prefix[] = L"\\??\\";

bool starts_with(const std::wstring& text, const wchar_t* prefix, std::size_t from = 0) {
    return text.compare(from, std::wcslen(prefix), prefix) == 0;
}

// The same, with the letters A to Z matched without regard to case.
bool starts_with_folded(const std::wstring& text, const wchar_t* prefix, std::size_t from) {
    const auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c; };
    const std::size_t length = std::wcslen(prefix);
    if (text.size() - from < length)
        return false;
    for (std::size_t i = 0; i < length; ++i)
        if (lower(text[from + i]) != lower(prefix[i]))
            return false;
    return true;
}

// The name in the code page the system's ...A calls read it in: the ANSI
// one, unless the process switched its file calls to the OEM one. Without
// flags, a byte that the code page leaves unmapped becomes what those calls
// make of it too. False for a name the system could not take at all.
bool widened(const std::string& name, std::wstring& wide) {
    wide.clear();
    if (name.empty())
        return true;
    if (name.size() > static_cast<std::size_t>(INT_MAX))
        return false;
    const UINT code_page = AreFileApisANSI() ? CP_ACP : CP_OEMCP;
    const int size = static_cast<int>(name.size());
    const int length = MultiByteToWideChar(code_page, 0, name.data(), size, nullptr, 0);
    if (length <= 0)
        return false;
    wide.resize(static_cast<std::size_t>(length));
    return MultiByteToWideChar(code_page, 0, name.data(), size, wide.data(), length) == length;
}

}  // namespace

std::wstring platform::system_name(const std::string& name) {
    std::wstring wide;
    if (!widened(name, wide) || wide.empty())
        return {};
    if (starts_with(wide, verbatim_prefix) || starts_with(wide, object_prefix))
        return wide;
    const DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (needed == 0)
        return {};
    std::wstring full(needed, L'\0');
    const DWORD length = GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
    if (length == 0 || length >= needed)
        return {};
    full.resize(length);
    // //?/C:/... comes back as \\?\C:\...
    if (full.size() < MAX_PATH || starts_with(full, verbatim_prefix))
        return full;
    if (starts_with(full, device_prefix))
        return verbatim_prefix + full.substr(4);
    if (starts_with(full, L"\\\\"))
        return verbatim_prefix + std::wstring(L"UNC\\") + full.substr(2);
    return verbatim_prefix + full;
}

bool platform::names_a_device(const std::wstring& full) {
    if (!starts_with(full, device_prefix) && !starts_with(full, verbatim_prefix) &&
        !starts_with(full, object_prefix))
        return false;
    const bool drive = full.size() >= 7 && ((full[4] | 0x20) >= L'a' && (full[4] | 0x20) <= L'z') &&
                       full[5] == L':' && full[6] == L'\\';
    return !drive && !starts_with_folded(full, L"UNC\\", 4) &&
           !starts_with_folded(full, L"Volume{", 4);
}

namespace {

// Sharing everything leaves the message-base software free to keep the
// file open beside us, as it does.
FileHandle open_existing(const std::wstring& name, DWORD access, DWORD flags) {
    if (name.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FileHandle();
    }
    // Should the name lead to a named pipe after all (\\SERVER\PIPE\...), its
    // server learns who opened it but cannot act as them.
    const HANDLE opened = CreateFileW(name.c_str(), access,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING,
                                      flags | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                      nullptr);
    return FileHandle(reinterpret_cast<std::intptr_t>(opened));
}

FileIdentity identity_in(const BY_HANDLE_FILE_INFORMATION& information) {
    return {information.dwVolumeSerialNumber,
            (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow};
}

bool identity_of(HANDLE file, FileIdentity& identity) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(file, &information))
        return false;
    identity = identity_in(information);
    return true;
}

// What a name from system_name() leads to. Opened for no access at all, a
// file cannot be kept from anyone; with backup semantics a folder opens too.
bool identity_of_system_name(const std::wstring& name, FileIdentity& identity) {
    const FileHandle file = open_existing(name, 0, FILE_FLAG_BACKUP_SEMANTICS);
    return file.is_open() && identity_of(handle(file), identity);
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
    handle_ = open_existing(platform::system_name(name), GENERIC_READ, FILE_ATTRIBUTE_NORMAL);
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
    system_name_ = platform::system_name(name);
    if (platform::names_a_device(system_name_))
        return OpenResult::not_a_file;
    handle_ = open_existing(system_name_, GENERIC_READ | GENERIC_WRITE, FILE_ATTRIBUTE_NORMAL);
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
    return !platform::names_a_device(system_name_) &&
           identity_of_system_name(system_name_, identity);
}

bool DataFile::is_still_at_its_name() {
    // The name's own entry is the file itself for anything but a reparse
    // point (a symbolic link, a junction), so a link costs a second open and
    // nothing else does.
    const FileHandle entry =
        open_existing(system_name_, 0, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    BY_HANDLE_FILE_INFORMATION information{};
    if (!entry.is_open() || !GetFileInformationByHandle(handle(entry), &information))
        return false;
    through_a_link_ = (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (!through_a_link_)
        return identity_in(information) == identity_;
    FileIdentity now;
    return identity_of_system_name(system_name_, now) && now == identity_;
}

bool identity_of_name(const std::string& name, FileIdentity& identity) {
    return identity_of_system_name(platform::system_name(name.empty() ? "." : name), identity);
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
