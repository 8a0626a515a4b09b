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

// The byte promised for a request of 0 is there to be written. glibc's
// malloc(0) returns a block of 0 bytes that takes a write unnoticed, so CI
// runs this case under valgrind memcheck, which reports the write into it.
// It can fail only there: in the plain suite it passes whether or not the
// byte is promised.
TEST(AllocateOrExit, ZeroBytesGiveOneByteThatCanBeWritten) {
    Bytes memory = allocate_bytes(0);
    ASSERT_NE(memory, nullptr);
    memory[0] = 0x5A;
    volatile unsigned char* const byte = memory.get();
    EXPECT_EQ(*byte, 0x5A);
}

TEST(AllocateOrExit, ImpossibleSizeThrowsWhatEndsTheRunAsOutOfMemory) {
    EXPECT_THROW(allocate_or_exit(SIZE_MAX), std::bad_alloc);
}

}  // namespace
}  // namespace vextrel
