#include "driver/update_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "common/files.h"
#include "driver/report.h"
#include "hang_guard.h"
#include "message_base.h"
#include "temp_dir.h"

namespace vextrel {
namespace {

// The driver reads its count of wake-ups before it looks at how many areas
// are reported, and sleeps only while the count has not moved: an area
// reported between the look and the sleep has moved it, and the driver goes
// on. Here the one area of a window of one is reported, and its wake-up
// sent, at that very moment, while the driver is held between the two.
// Read after the look, the count would already hold that wake-up, and the
// driver would sleep through it for good, with the window empty.
TEST(UpdatePool, AreaReportedBetweenTheDriversLookAndItsSleepWakesIt) {
    if (!header_lock_is_per_open_file())
        GTEST_SKIP() << "without a lock per open file the pool starts no threads";
    testing::TempDir dir;
    testing::write_file(dir / "first.SQD", testing::message_base(512, 1));
    testing::write_file(dir / "second.SQD", testing::message_base(512, 2));
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(
        std::fopen((dir / "out").c_str(), "w+b"), std::fclose);
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> err(
        std::fopen((dir / "err").c_str(), "w+b"), std::fclose);
    ASSERT_NE(out, nullptr);
    ASSERT_NE(err, nullptr);
    // No banner, so no writer: the thread that reports a line writes it.
    Report report(out.get(), err.get());
    RunFiles files;
    // Far longer than the case lasts: no area gives up on its lock.
    files.lock_wait = std::chrono::hours(1);
    // One thread, and a window of one area.
    UpdatePool pool(files, report, 1, 1);
    // Held as a tosser holds it, until the case lets go; on every way out
    // before the pool stops, which waits for its thread.
    DataFile first_held;
    ASSERT_EQ(first_held.open(dir / "first.SQD"), OpenResult::opened);
    ASSERT_EQ(first_held.try_lock_first_byte(), LockAttempt::locked);
    const auto add = [&](const char* name) {
        AreaSettings* area = pool.free_slot();
        ASSERT_NE(area, nullptr);
        area->max = 7;
        std::strncpy(area->echotag, name, echotag_size - 1);
        area->path = dir / name;
        pool.add_area();
    };
    add("first");
    ASSERT_EQ(pool.free_slot(), nullptr) << "a window of one holds one area";
    const std::string first_line = "   7    0    0 first                     " + dir / "first" + "\n";
    bool let_go = false;
    pool.before_sleeping_for_room = [&] {
        if (let_go)
            return;
        let_go = true;
        EXPECT_TRUE(first_held.close());
        // The thread reports the first area, and so wakes the driver, once
        // it is done with it.
        while (testing::read_file(dir / "out") != first_line)
            std::this_thread::yield();
    };
    testing::HangGuard guard(std::chrono::seconds(60),
                    "the driver slept on after the area it waited for was reported");
    pool.wait_for_room();
    guard.dismiss();
    EXPECT_TRUE(let_go);
    add("second");
    pool.wait_until_reported();
    EXPECT_EQ(testing::contents(out.get()),
              first_line + "   7    0    0 second                    " + dir / "second" + "\n");
    EXPECT_EQ(testing::contents(err.get()), "");
}

}  // namespace
}  // namespace vextrel
