// Memory that the run cannot do without. Every allocation that fails, this
// one or any of the standard library's, throws std::bad_alloc; the driver
// catches it once, prints "Out of memory" after what was already printed
// and ends the run with exit code 255.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

namespace vextrel {

/// Returns `size` bytes (1 byte when `size` is 0), to be released with
/// std::free. Throws std::bad_alloc when none can be had, which ends the
/// run as out of memory.
void* allocate_or_exit(std::size_t size);

struct FreeMemory {
    void operator()(void* memory) const noexcept { std::free(memory); }
};

/// Bytes from allocate_or_exit that are released when their owner goes.
using Bytes = std::unique_ptr<unsigned char[], FreeMemory>;

inline Bytes allocate_bytes(std::size_t size) {
    return Bytes(static_cast<unsigned char*>(allocate_or_exit(size)));
}

}  // namespace vextrel
