#include "msgbase/read_ahead.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "hold_lock.h"
#include "page_cache.h"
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

TEST(HeaderLockOwner, CloseOfAnotherDescriptorLeavesTheLockHeld) {
    if (!header_lock_is_per_open_file())
        GTEST_SKIP() << "this system's locks belong to the process, not the open file";
    testing::TempDir dir;
    const std::string name = dir / "area.SQD";
    testing::write_file(name, testing::message_base(512));

    DataFile update;
    ASSERT_EQ(update.open(name), OpenResult::opened);
    ASSERT_EQ(update.try_lock_first_byte(), LockAttempt::locked);
    {
        // What the read-ahead does to the same file while the update works.
        ReadAheadFile warm;
        ASSERT_TRUE(warm.open(name));
        warm.read_first_block();
    }
    EXPECT_EQ(probe_from_another_process(name), testing::Probe::held_elsewhere);
    ASSERT_TRUE(update.close());
    EXPECT_EQ(probe_from_another_process(name), testing::Probe::free);
}

bool cached_within_ten_seconds(const std::string& name) {
    for (int waited_ms = 0; waited_ms < 10000; waited_ms += 5) {
        if (testing::first_page_is_cached(name))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(ReadAhead, WarmsUpcomingFilesWhateverTheirLetterCase) {
    testing::TempDir dir;
    const std::string before = testing::message_base(8192);
    // As the configuration names each file, and as it is stored.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"msgs/exact.SQD", "msgs/exact.SQD"},
        {"msgs/Lower.SQD", "msgs/lower.sqd"},
        {"Msgs/FOLDER.SQD", "msgs/folder.SQD"},
    };
    for (const auto& [written, stored] : files) {
        testing::write_file(dir / stored, before);
        if (!testing::make_cold(dir / stored))
            GTEST_SKIP() << "files cannot leave the cache on this file system";
    }
    // More FIFOs than threads, then a device: opened in a way that waits,
    // any one of them would hold its thread for good.
    std::vector<std::string> fifos;
    for (int i = 0; i < 20; ++i) {
        fifos.push_back(dir / ("fifo" + std::to_string(i) + ".SQD"));
        ASSERT_EQ(mkfifo(fifos.back().c_str(), 0666), 0);
    }
    std::filesystem::create_symlink("/dev/zero", dir / "zero.SQD");

    std::optional<ReadAhead> read_ahead(std::in_place);
    if (!read_ahead->start())
        GTEST_SKIP() << "no read-ahead on this system";
    std::uint64_t area = 0;
    for (const std::string& fifo : fifos)
        read_ahead->warm(fifo, ++area);
    read_ahead->warm(dir / "zero.SQD", ++area);
    for (const auto& [written, stored] : files)
        read_ahead->warm(dir / written, ++area);

    for (const auto& [written, stored] : files) {
        SCOPED_TRACE(written);
        EXPECT_TRUE(cached_within_ten_seconds(dir / stored));
        EXPECT_EQ(testing::read_file(dir / stored), before);
    }
    // Writers let go any thread that did wait on a FIFO, so that the
    // threads end.
    std::vector<int> writers;
    for (const std::string& fifo : fifos)
        writers.push_back(open(fifo.c_str(), O_RDWR | O_NONBLOCK));
    read_ahead.reset();
    for (const int writer : writers)
        close(writer);
}

TEST(ReadAhead, AreasTheUpdateHasReachedAreLeftAlone) {
    testing::TempDir dir;
    testing::write_file(dir / "passed.SQD", testing::message_base(8192));
    testing::write_file(dir / "ahead.SQD", testing::message_base(8192, 2));
    if (!testing::make_cold(dir / "passed.SQD") || !testing::make_cold(dir / "ahead.SQD"))
        GTEST_SKIP() << "files cannot leave the cache on this file system";

    ReadAhead read_ahead;
    if (!read_ahead.start())
        GTEST_SKIP() << "no read-ahead on this system";
    read_ahead.reached(5);
    read_ahead.warm(dir / "passed.SQD", 5);
    read_ahead.warm(dir / "ahead.SQD", 6);
    // The files are taken in order: once the later one is warm, the
    // earlier one has been passed over.
    EXPECT_TRUE(cached_within_ten_seconds(dir / "ahead.SQD"));
    EXPECT_FALSE(testing::first_page_is_cached(dir / "passed.SQD"));
}

}  // namespace
}  // namespace vextrel
