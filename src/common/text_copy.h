// Copies of text into fixed-size buffers that always end with a zero byte.
#pragma once

#include <cstddef>
#include <string_view>

namespace vextrel {

/// Copies `source` into `destination`, a buffer of `size` bytes, cutting it
/// to size - 1 characters if need be. The result always ends with a zero
/// byte inside the buffer; a size of 0 leaves the buffer alone.
void copy_bounded(char* destination, std::string_view source, std::size_t size);

/// Copies at most `count` characters of `source` (fewer if it ends first)
/// and puts a zero byte right after them: `destination` must hold
/// `count` + 1 bytes.
void copy_counted(char* destination, std::string_view source, std::size_t count);

}  // namespace vextrel
