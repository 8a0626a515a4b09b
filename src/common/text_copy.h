// A copy of text into a fixed-size buffer that always ends with a zero byte.
#pragma once

#include <cstddef>
#include <string_view>

namespace vextrel {

/// Copies at most `count` characters of `source` (fewer if it ends first)
/// and puts a zero byte right after them: `destination` must hold
/// `count` + 1 bytes.
void copy_counted(char* destination, std::string_view source, std::size_t count);

}  // namespace vextrel
