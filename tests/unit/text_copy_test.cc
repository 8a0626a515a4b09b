#include "common/text_copy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "common/memory.h"

namespace vextrel {
namespace {

TEST(CopyCounted, CopiesAtMostTheCountAndTerminatesRightAfter) {
    struct Row {
        const char* source;
        std::size_t count;
        const char* expect;
    };
    const Row rows[] = {
        {"MY.ECHO", 39, "MY.ECHO"},
        {"abcdef", 3, "abc"},
        {"abc", 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.source);
        char buffer[16];
        std::memset(buffer, '#', sizeof buffer);
        copy_counted(buffer, row.source, row.count);
        EXPECT_STREQ(buffer, row.expect);
        EXPECT_EQ(buffer[std::strlen(row.expect) + 1], '#');
    }
}

TEST(AllocateOrExit, GivesAtLeastOneByteForZero) {
    void* memory = allocate_or_exit(0);
    EXPECT_NE(memory, nullptr);
    std::free(memory);
}

TEST(AllocateOrExit, ImpossibleSizeThrowsWhatEndsTheRunAsOutOfMemory) {
    EXPECT_THROW(allocate_or_exit(SIZE_MAX), std::bad_alloc);
}

}  // namespace
}  // namespace vextrel
