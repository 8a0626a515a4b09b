/*
 * Carries out the data file operations on a Win32 handle, kept as an integer in the file's
 * `native`. The handle is opened without FILE_FLAG_OVERLAPPED, so reads and writes are complete
 * when they return, and the OVERLAPPED argument serves only to give the offset. The lock belongs
 * to the handle, and while it is held the system refuses reads and writes of that byte through
 * other handles.
 */
#include <windows.h>

#include "msgbase/data_file.h"

namespace vextrel {
namespace {

HANDLE handle(const DataFile& file) {
    return reinterpret_cast<HANDLE>(file.native);
}

OVERLAPPED at_offset(std::size_t offset) {
    OVERLAPPED position{};
    // The high half of the offset stays zero, so offsets must fit in 32 bits.
    position.Offset = static_cast<DWORD>(offset);
    return position;
}

}  // namespace

bool open_data_file(const std::string& name, DataFile& file) {
    // Sharing everything leaves the message-base software free to keep the
    // file open beside us, as it does.
    const HANDLE opened = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // INVALID_HANDLE_VALUE is -1 as an integer, so a failed open leaves the same value as a fresh
    // DataFile.
    file.native = reinterpret_cast<std::intptr_t>(opened);
    return opened != INVALID_HANDLE_VALUE;
}

bool read_at_start(DataFile& file, unsigned char* bytes, std::size_t size) {
    // A pipe has no offset 0 to read the header from, and may block.
    if (GetFileType(handle(file)) == FILE_TYPE_PIPE)
        return false;
    std::size_t done = 0;
    // End of file in mid-block gives false, whether ReadFile reports it as a failure or as zero
    // bytes.
    while (done < size) {
        OVERLAPPED position = at_offset(done);
        DWORD count = 0;
        if (!ReadFile(handle(file), bytes + done, static_cast<DWORD>(size - done), &count,
                      &position) ||
            count == 0)
            return false;
        done += count;
    }
    return true;
}

bool write_at_start(DataFile& file, const unsigned char* bytes, std::size_t size) {
    std::size_t done = 0;
    // Bytes written by earlier passes stay in the file when a later pass fails, so false does not
    // mean the file is unchanged.
    while (done < size) {
        OVERLAPPED position = at_offset(done);
        DWORD count = 0;
        if (!WriteFile(handle(file), bytes + done, static_cast<DWORD>(size - done), &count,
                       &position) ||
            count == 0)
            return false;
        done += count;
    }
    return true;
}

LockAttempt try_lock_first_byte(DataFile& file) {
    OVERLAPPED position = at_offset(0);
    if (LockFileEx(handle(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &position))
        return LockAttempt::locked;
    // Read straight after the failed call, since a later system call may overwrite the thread's
    // last error.
    const DWORD error = GetLastError();
    // Any other error means this file system keeps no locks for anyone.
    return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING
               ? LockAttempt::held_elsewhere
               : LockAttempt::unsupported;
}

void unlock_first_byte(DataFile& file) {
    // The range must match the locked one exactly, offset 0 and length 1, or the unlock fails.
    OVERLAPPED position = at_offset(0);
    UnlockFileEx(handle(file), 0, 1, 0, &position);
}

void sleep_milliseconds(unsigned milliseconds) {
    Sleep(milliseconds);
}

bool close_data_file(DataFile& file) {
    const bool closed = CloseHandle(handle(file)) != 0;
    file.native = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
    return closed;
}

}  // namespace vextrel
