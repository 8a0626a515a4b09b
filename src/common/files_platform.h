// The system calls under files.h, one set per platform (files_posix.cc,
// files_win32.cc). What the platforms share is written once, in files.cc,
// over these.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace vextrel::platform
