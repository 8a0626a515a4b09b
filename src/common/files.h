// Every call the command makes on the file system, over the platform's own
// calls: the configuration file read as raw bytes, the data files read and
// written at offset 0 with no buffering of ours in between, the header lock
// and the listing of a folder. Each open file is a handle that closes itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vextrel {

/// A file opened for reading from its start, such as the configuration.
class InputFile {
  public:
    InputFile() = default;
    ~InputFile();
    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&& other) noexcept;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    /// Opens `name` for reading; fails on a folder, which no system reads as
    /// a file.
    bool open(const std::string& name);

    /// Reads up to `size` bytes into `bytes` and sets `count` to the number
    /// read, 0 at the end of the file. False when the read fails.
    bool read(unsigned char* bytes, std::size_t size, std::size_t& count);

  private:
    void close();

    std::intptr_t native_ = -1;  // a POSIX descriptor or a Windows handle
};

enum class LockAttempt { locked, held_elsewhere, unsupported };

/// An existing file opened for reading and writing, such as a data file.
class DataFile {
  public:
    DataFile() = default;
    /// Closes the file if close() was not called, without checking.
    ~DataFile();
    DataFile(DataFile&& other) noexcept;
    DataFile& operator=(DataFile&& other) noexcept;
    DataFile(const DataFile&) = delete;
    DataFile& operator=(const DataFile&) = delete;

    /// Opens an existing file for reading and writing; never creates or
    /// truncates one. Fails on a folder and on a file that is not writable.
    bool open(const std::string& name);

    /// Reads exactly `size` bytes from offset 0; false if fewer are there or
    /// a read fails.
    bool read_at_start(unsigned char* bytes, std::size_t size);

    /// Writes exactly `size` bytes at offset 0.
    bool write_at_start(const unsigned char* bytes, std::size_t size);

    /// Tries once, without waiting, to take an exclusive lock on byte 0
    /// (length 1), the way the message-base software locks its header.
    LockAttempt try_lock_first_byte();

    /// Releases the lock taken by try_lock_first_byte.
    void unlock_first_byte();

    /// Closes the file; false when the system reports the close failed,
    /// which may mean that written bytes did not reach the file.
    bool close();

  private:
    std::intptr_t native_ = -1;  // a POSIX descriptor or a Windows handle
};

/// False where the file system itself matches names without regard to
/// letter case, as on Windows.
bool file_names_are_case_sensitive();

/// Puts the names of the entries of `folder` ("" for the current one) into
/// `names`; false when the folder cannot be read.
bool read_folder(const std::string& folder, std::vector<std::string>& names);

/// Sleeps the calling thread for `milliseconds`.
void sleep_milliseconds(unsigned milliseconds);

}  // namespace vextrel
