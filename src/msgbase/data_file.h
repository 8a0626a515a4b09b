// The few operations the header update needs on a data file, over the
// platform's own file calls: the header is read and written at offset 0
// directly, with no buffering of ours in between.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vextrel {

struct DataFile {
    std::intptr_t native = -1;  // a POSIX descriptor or a Windows handle
};

/// Opens an existing file for reading and writing; never creates or
/// truncates one. Fails on a directory and on a file that is not writable.
bool open_data_file(const std::string& name, DataFile& file);

/// Reads exactly `size` bytes from offset 0; false if fewer are there or a
/// read fails.
bool read_at_start(DataFile& file, unsigned char* bytes, std::size_t size);

/// Writes exactly `size` bytes at offset 0.
bool write_at_start(DataFile& file, const unsigned char* bytes, std::size_t size);

enum class LockAttempt { locked, held_elsewhere, unsupported };

/// Tries once, without waiting, to take an exclusive lock on byte 0 (length
/// 1) of the file, the way the message-base software locks its header.
LockAttempt try_lock_first_byte(DataFile& file);

/// Releases the lock taken by try_lock_first_byte.
void unlock_first_byte(DataFile& file);

/// Sleeps the calling process for `milliseconds`.
void sleep_milliseconds(unsigned milliseconds);

/// Closes the file; false when the system reports the close failed, which
/// may mean that written bytes did not reach the file.
bool close_data_file(DataFile& file);

}  // namespace vextrel
