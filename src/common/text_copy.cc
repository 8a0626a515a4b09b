/*
 * Cuts text to a limit and terminates it.
 */
#include "common/text_copy.h"

#include <algorithm>
#include <cstring>

namespace vextrel {

void copy_counted(char* destination, std::string_view source, std::size_t count) {
    const std::size_t length = std::min(count, source.size());
    // As memcpy requires, source and destination must not overlap.
    std::memcpy(destination, source.data(), length);
    destination[length] = '\0';
}

}  // namespace vextrel
