// The system calls under files.h, one set per platform (files_posix.cc,
// files_win32.cc). What the platforms share is written once, in files.cc,
// over these.
#pragma once

#include <cstddef>
#include <cstdint>
#ifdef _WIN32
#include <string>
#endif

namespace vextrel::platform {

/// Closes the descriptor or handle `native`; false when the system reports
/// that the close failed.
bool close_file(std::intptr_t native);

/// Reads or writes up to `size` bytes at `offset` of `native`: the count
/// moved, 0 at the end of the file, or -1 when the call failed. A call
/// that a signal interrupted is made again.
long long read_at(std::intptr_t native, unsigned char* bytes, std::size_t size,
                  std::uint64_t offset);
long long write_at(std::intptr_t native, const unsigned char* bytes, std::size_t size,
                   std::uint64_t offset);

#ifdef _WIN32
/// The name as Windows resolves it for an open: its bytes in the code page
/// of the ...A calls, made full, and from MAX_PATH characters on given the
/// \\?\ (or \\?\UNC\) prefix that lifts that limit; a \\?\ or \??\ name
/// as it stands. Empty when the system refuses the name.
std::wstring system_name(const std::string& name);

/// True when `full`, a name from system_name(), leads to a device and not
/// to a file: a name in a namespace (\\.\, \\?\, \??\) other than a
/// drive's, a share's (UNC\) or a volume's (Volume{...}) path, as \\.\COM1
/// for the legacy name COM1.SQD, or \\.\pipe\... Such a name is never
/// opened.
bool names_a_device(const std::wstring& full);
#endif

}  // namespace vextrel::platform
