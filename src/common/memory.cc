#include "common/memory.h"

#include <cstdio>
#include <cstdlib>

namespace vextrel {

void* allocate_or_exit(std::size_t size) {
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) {
        std::fputs("Out of memory\n", stdout);
        std::exit(exit_out_of_memory);
    }
    return memory;
}

}  // namespace vextrel
