// Memory that the run cannot do without: when none can be had, the process
// says so and ends.
#pragma once

#include <cstddef>

namespace vextrel {

/// Exit code of a run that could not obtain memory.
constexpr int exit_out_of_memory = 255;

/// Returns `size` bytes (1 byte when `size` is 0), to be released with
/// std::free. When none can be had, prints "Out of memory" on standard
/// output and ends the process with exit_out_of_memory.
void* allocate_or_exit(std::size_t size);

}  // namespace vextrel
