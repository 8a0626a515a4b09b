/*
 * Wraps malloc, turning a null result into std::bad_alloc.
 */
#include "common/memory.h"

#include <cstdlib>
#include <new>

namespace vextrel {

void* allocate_or_exit(std::size_t size) {
    // malloc(0) may return null without having failed.
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr)
        throw std::bad_alloc();
    return memory;
}

}  // namespace vextrel
