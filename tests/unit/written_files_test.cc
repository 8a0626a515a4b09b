#include "msgbase/written_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vextrel {
namespace {

const FileIdentity file_a{1, 100};
const FileIdentity file_b{1, 200};
const FileIdentity same_inode_other_volume{2, 100};

struct Claim {
    FileIdentity file;
    std::uint64_t position;
    bool may_write;
};

TEST(WrittenFiles, OnlyALaterAreaKeepsAnEarlierOneFromWriting) {
    const std::vector<std::vector<Claim>> runs = {
        // In configuration order: each writes over the one before.
        {{file_a, 0, true}, {file_a, 1, true}, {file_a, 7, true}},
        // The later line first: the earlier one leaves its values.
        {{file_a, 7, true}, {file_a, 3, false}, {file_a, 6, false}, {file_a, 8, true}},
        // Other files, or one inode number on two volumes, are apart.
        {{file_a, 7, true}, {file_b, 3, true}, {same_inode_other_volume, 3, true}},
        // An area that starts over after its base was replaced claims again.
        {{file_a, 4, true}, {file_a, 4, true}},
    };
    for (std::size_t run = 0; run < runs.size(); ++run) {
        SCOPED_TRACE(run);
        WrittenFiles written;
        for (const Claim& claim : runs[run]) {
            std::uint64_t previous = 0;
            EXPECT_EQ(written.claim(claim.file, claim.position, previous), claim.may_write)
                << "area " << claim.position;
        }
    }
}

TEST(WrittenFiles, AFailedWriteLeavesTheFileToEarlierAreas) {
    WrittenFiles written;
    std::uint64_t previous = 0;
    ASSERT_TRUE(written.claim(file_a, 2, previous));
    ASSERT_TRUE(written.claim(file_a, 9, previous));
    // Area 9's write failed: the file holds area 2's values, and area 5,
    // which comes after 2, must write its own.
    written.withdraw(file_a, 9, previous);
    EXPECT_TRUE(written.claim(file_a, 5, previous));
    EXPECT_FALSE(written.claim(file_a, 4, previous));
}

TEST(WrittenFiles, RecordsStillNeededOutliveTheDroppingOfFinishedOnes) {
    WrittenFiles written;
    std::uint64_t previous = 0;
    ASSERT_TRUE(written.claim(file_a, 1500, previous));
    written.areas_done_before(1000);
    // Enough other files to have the finished records dropped, many times.
    for (std::uint64_t i = 0; i < 10000; ++i)
        ASSERT_TRUE(written.claim(FileIdentity{3, i}, i % 1000, previous));
    EXPECT_FALSE(written.claim(file_a, 1200, previous));
    EXPECT_TRUE(written.claim(file_a, 1600, previous));
}

}  // namespace
}  // namespace vextrel
