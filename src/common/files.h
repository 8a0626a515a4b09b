// Every call the command makes on the file system, over the platform's own
// calls: the configuration file read as raw bytes, the data files read and
// written at offset 0 with no buffering of ours in between, the header lock
// and the listing of a folder. Each open file is a handle that closes itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vextrel {

/// The platform's handle of one open file, closed when it goes.
class FileHandle {
  public:
    FileHandle() = default;
    /// Closes the file if close() was not called, without checking.
    ~FileHandle();
    FileHandle(FileHandle&& other) noexcept;
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    /// Takes over `native`, a POSIX descriptor or a Windows handle.
    explicit FileHandle(std::intptr_t native) : native_(native) {}

    bool is_open() const;
    std::intptr_t native() const { return native_; }

    /// Closes the file; false when the system reports the close failed,
    /// which may mean that written bytes did not reach the file.
    [[nodiscard]] bool close();

  private:
    std::intptr_t native_ = -1;  // -1 is no descriptor, and INVALID_HANDLE_VALUE
};

/// A file opened for reading from its start, such as the configuration.
class InputFile {
  public:
    /// Opens `name` for reading; fails on a folder, which no system reads as
    /// a file.
    [[nodiscard]] bool open(const std::string& name);

    /// Reads up to `size` bytes into `bytes` and sets `count` to the number
    /// read, 0 at the end of the file. False when the read fails.
    [[nodiscard]] bool read(unsigned char* bytes, std::size_t size, std::size_t& count);

  private:
    FileHandle handle_;
};

/// What tells one file from another, whatever name leads to it: the device
/// and inode on POSIX systems, the volume serial number and file index on
/// Windows.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t file = 0;

    bool operator==(const FileIdentity&) const = default;
};

enum class OpenResult {
    opened,      // a regular file, open for reading and writing
    not_found,   // missing, not writable, a folder, or a name the system refuses
    in_use,      // a file server holds it for a client (a lease, an oplock or a
                 // share mode); trying again later may succeed
    not_a_file,  // a device, a FIFO or a socket, which holds no message base
    no_descriptor,  // the process or the system has no file descriptor free
                    // (EMFILE, ENFILE); trying again once one is closed may
                    // succeed
};

/// The answer to an attempt at the header lock.
enum class LockAttempt {
    locked,          // this open file holds it
    held_elsewhere,  // another process or open file holds it; trying again
                     // later may succeed
    unsupported,     // this file system keeps no locks, for anyone
    failed,          // the system could not say: nobody may rely on the lock
};

/// What a failed attempt at the header lock means, from the system's error
/// code: errno, or GetLastError() on Windows. Used by try_lock_first_byte()
/// and by tests.
LockAttempt lock_attempt_after_error(unsigned long error);

/// An existing file opened for reading and writing, such as a data file.
class DataFile {
  public:
    /// Opens an existing regular file for reading and writing; never
    /// creates or truncates one, and never waits. Anything but a regular
    /// file is closed again before a byte is read or written; on Windows a
    /// device name is told from a file without opening it at all, so that
    /// no modem port is touched. Throws std::bad_alloc when the system has
    /// no memory for the open.
    [[nodiscard]] OpenResult open(const std::string& name);

    /// What the name of the last open() leads to now, whether or not that
    /// open succeeded: false when it leads to nothing. While a file server
    /// holds the file for a client, this tells which file the open waits for.
    [[nodiscard]] bool identity_by_name(FileIdentity& identity) const;

    /// True when the name the file was opened by still leads to this same
    /// file: false when another file was renamed over it, or it was
    /// removed, since the open. Also finds out through_a_link().
    [[nodiscard]] bool is_still_at_its_name();

    /// Whether the name ended in a symbolic link (on Windows, any reparse
    /// point) at the last is_still_at_its_name(); true until then.
    bool through_a_link() const { return through_a_link_; }

    /// What the file opened is, whatever name led to it.
    const FileIdentity& identity() const { return identity_; }

    /// The name of the last open(), whether or not it succeeded.
    const std::string& name() const { return name_; }

    /// Reads exactly `size` bytes from offset 0; false if fewer are there or
    /// a read fails.
    [[nodiscard]] bool read_at_start(unsigned char* bytes, std::size_t size);

    /// Writes exactly `size` bytes at offset 0.
    [[nodiscard]] bool write_at_start(const unsigned char* bytes, std::size_t size);

    /// Tries once, without waiting, to take an exclusive lock on byte 0
    /// (length 1), the way the message-base software locks its header. The
    /// lock is held until close().
    [[nodiscard]] LockAttempt try_lock_first_byte();

    /// Closes the file and so releases its lock; false as FileHandle::close.
    [[nodiscard]] bool close();

  private:
    FileHandle handle_;
    std::string name_;        // the name of the last open
    FileIdentity identity_;   // of the file opened
    bool through_a_link_ = true;
#ifdef _WIN32
    std::wstring system_name_;  // name_ as the system resolves it, made once per open
#endif
};

/// True where the header lock belongs to the one open file that took it,
/// so that two threads of the run exclude each other with it, and one's
/// close leaves the other's lock held: Linux's open-file-description locks
/// and Windows' locks do, the classic POSIX locks elsewhere do not (they
/// belong to the process, and any close in it drops them).
bool header_lock_is_per_open_file();

/// False where the file system itself matches names without regard to
/// letter case, as on Windows.
bool file_names_are_case_sensitive();

/// How a folder's listing went.
enum class FolderListing {
    listed,         // every entry's name is in the list
    not_a_folder,   // missing, not a folder, or not readable
    no_descriptor,  // no file descriptor free (EMFILE, ENFILE); trying again
                    // once one is closed may succeed
    failed,         // the system failed part way: the list is not whole
};

/// Puts the names of the entries of `folder` ("" for the current one) into
/// `names`, with a '/' after each that the system says is a folder and no
/// symlink, so that "name/.." is `folder` itself. Throws std::bad_alloc
/// when memory runs out, the system's included (ENOMEM).
[[nodiscard]] FolderListing read_folder(const std::string& folder,
                                        std::vector<std::string>& names);

/// What `name` leads to, a file or a folder; false when it leads to nothing.
[[nodiscard]] bool identity_of_name(const std::string& name, FileIdentity& identity);

/// How many more files the process may open at once, as far as its own
/// limit tells (RLIMIT_NOFILE on POSIX systems); a large number where there
/// is no such limit.
unsigned free_descriptors();

/// The processor time the whole process has used so far, all its threads
/// together.
std::chrono::nanoseconds process_cpu_time();

/// Of the time the calling thread has wanted a CPU since it started, the
/// share in percent that it spent waiting for one, as Linux's scheduler
/// counts it; -1 where the system does not tell.
int cpu_wait_percent_of_this_thread();

/// The number of CPUs the process may run on, at least 1.
unsigned usable_cpus();

/// Gives the threads started from now on stacks of `bytes`, where the
/// system lets a program choose: the update's threads need little, and a
/// run under a tight memory limit can still start them.
void set_thread_stack_size(std::size_t bytes);

/// Enough for an update and its letter-case lookup, with room for the
/// sanitizers' larger frames. ThreadSanitizer refuses to start a thread
/// with a stack under 1 MiB, so the larger one is tried where the small
/// one fails.
constexpr std::size_t thread_stack_bytes = std::size_t{256} << 10;
constexpr std::size_t larger_thread_stack_bytes = std::size_t{1} << 20;

/// Sleeps the calling thread for `milliseconds`.
void sleep_milliseconds(unsigned milliseconds);

/// Sets up the standard streams before anything else is opened. On POSIX
/// systems a write to a closed pipe then fails instead of killing the
/// process, so that the run still reaches every area, and a standard stream
/// that was closed is taken by a placeholder that refuses writes, so that no
/// data file can be opened in its place and receive the report.
void prepare_standard_streams();

}  // namespace vextrel
