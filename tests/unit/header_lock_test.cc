#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common/files.h"
#include "hold_lock.h"
#include "message_base.h"
#include "temp_dir.h"

namespace vextrel {
namespace {

// What a tosser in another process finds when it tries the header lock.
testing::Probe probe_from_another_process(const std::string& name) {
    const pid_t child = fork();
    if (child == 0)
        _exit(static_cast<int>(testing::probe_header_lock(name)));
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? static_cast<testing::Probe>(WEXITSTATUS(status))
                             : testing::Probe::failed;
}

TEST(HeaderLockOwner, TwoOpensInOneProcessExcludeEachOther) {
    if (!header_lock_is_per_open_file())
        GTEST_SKIP() << "this system's locks belong to the process, not the open file";
    testing::TempDir dir;
    const std::string name = dir / "area.SQD";
    testing::write_file(name, testing::message_base(512));

    // Two of the run's threads on one file, as when two area lines lead to it.
    DataFile first;
    DataFile second;
    ASSERT_EQ(first.open(name), OpenResult::opened);
    ASSERT_EQ(second.open(name), OpenResult::opened);
    EXPECT_EQ(first.identity(), second.identity());
    ASSERT_EQ(first.try_lock_first_byte(), LockAttempt::locked);
    EXPECT_EQ(second.try_lock_first_byte(), LockAttempt::held_elsewhere);
    // The other one's close leaves the lock with its holder.
    ASSERT_TRUE(second.close());
    EXPECT_EQ(probe_from_another_process(name), testing::Probe::held_elsewhere);
    ASSERT_TRUE(first.close());
    EXPECT_EQ(probe_from_another_process(name), testing::Probe::free);
}

}  // namespace
}  // namespace vextrel
