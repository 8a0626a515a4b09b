#include "msgbase/file_turns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace vextrel {
namespace {

const FileIdentity file_a{1, 100};
const FileIdentity file_b{1, 200};
const FileIdentity same_inode_other_volume{2, 100};

// Area `position` takes its turn on `file` on a thread of its own; `taken`
// tells once it has.
class Taker {
  public:
    Taker(FileTurns& turns, std::uint64_t position, const FileIdentity& file)
        : thread_([&turns, position, file, this] {
              (void)turns.take_turn(position, file, "");
              taken_.store(true);
          }) {}
    ~Taker() { join(); }
    Taker(const Taker&) = delete;
    Taker& operator=(const Taker&) = delete;

    bool taken() const { return taken_.load(); }
    void join() {
        if (thread_.joinable())
            thread_.join();
    }

  private:
    std::atomic<bool> taken_{false};
    std::thread thread_;
};

TEST(FileTurns, AnEarlierAreaOfTheSameFileGoesFirst) {
    FileTurns turns(16);
    turns.publish(0, file_a);
    Taker later(turns, 1, file_a);
    // Once it is waiting, it has come as far as it can before area 0
    // finishes; had it not kept the order, it would have taken its turn.
    while (!turns.is_waiting(1) && !later.taken())
        std::this_thread::yield();
    EXPECT_FALSE(later.taken());
    turns.finish(0);
    later.join();
    EXPECT_TRUE(later.taken());
}

// However far an earlier area of the file is on its way, a later one that
// comes to the same file waits until it has finished: an earlier area sure
// of its file under its lock has yet to read and write it, and one that
// waits for another process may still get its lock.
TEST(FileTurns, AnEarlierAreaOfTheSameFileIsWaitedForUntilItHasFinished) {
    struct Row {
        const char* title;
        void (*step)(FileTurns&);  // how far area 0 has come
    };
    const Row rows[] = {
        {"waiting for another process", [](FileTurns& turns) { turns.waiting(0, "a.SQD"); }},
        {"sure of its file under its lock",
         [](FileTurns& turns) { turns.verified(0, "a.SQD", false); }},
        {"on again after a wait",
         [](FileTurns& turns) {
             turns.waiting(0, "a.SQD");
             turns.resume(0);
             turns.verified(0, "a.SQD", false);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        FileTurns turns(16);
        turns.publish(0, file_a);
        row.step(turns);
        Taker later(turns, 1, file_a);
        while (!turns.is_waiting(1) && !later.taken())
            std::this_thread::yield();
        EXPECT_FALSE(later.taken());
        turns.finish(0);
        later.join();
        EXPECT_TRUE(later.taken());
    }
}

TEST(FileTurns, OtherFilesNeverWaitForEachOther) {
    // Were any of these to wait, its join would never return.
    const std::vector<FileIdentity> others = {file_b, same_inode_other_volume};
    for (const FileIdentity& other : others) {
        SCOPED_TRACE(other.volume);
        FileTurns turns(16);
        turns.publish(0, file_a);
        Taker later(turns, 1, other);
        later.join();
        EXPECT_TRUE(later.taken());
    }
}

TEST(FileTurns, AnEarlierAreaThatHasNotPublishedItsFileIsWaitedFor) {
    FileTurns turns(16);
    turns.publish(1, file_b);
    Taker later(turns, 2, file_a);
    EXPECT_FALSE(later.taken());
    // Area 0 turns out to have another file: area 2 goes on.
    turns.publish(0, file_b);
    later.join();
    EXPECT_TRUE(later.taken());

    FileTurns other_turns(16);
    Taker after_failure(other_turns, 1, file_a);
    EXPECT_FALSE(after_failure.taken());
    // Area 0 never opened a file at all.
    other_turns.finish(0);
    after_failure.join();
    EXPECT_TRUE(after_failure.taken());
}

TEST(FileTurns, AreasOfOneFileWriteInConfigurationOrder) {
    // Forty areas of one file, taken by threads in any order: each one
    // writes its position, and the order they wrote in is theirs.
    constexpr std::uint64_t areas = 40;
    FileTurns turns(64);
    std::vector<std::uint64_t> written;
    std::atomic<std::uint64_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (std::uint64_t position = next++; position < areas; position = next++) {
                turns.publish(position, file_a);
                (void)turns.take_turn(position, file_a, "");
                written.push_back(position);
                turns.finish(position);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_EQ(written.size(), areas);
    for (std::uint64_t i = 0; i < areas; ++i)
        EXPECT_EQ(written[i], i);
}

TEST(FileTurns, FinishedAreasOfAnEarlierRoundAreNotWaitedFor) {
    // Slots are reused once their areas are reported; an area sees the
    // later area's stage in a slot as finished.
    FileTurns turns(4);
    for (std::uint64_t position = 0; position < 6; ++position) {
        turns.publish(position, file_a);
        (void)turns.take_turn(position, file_a, "");
        turns.finish(position);
    }
    turns.publish(6, file_a);
    EXPECT_EQ(turns.take_turn(6, file_a, ""), std::chrono::steady_clock::duration::zero());
}

// An area's turn stays in the ring until a later area takes its slot: a
// long name that it published, waiting or sure of its file, goes when it
// finishes, so that the ring does not keep one in every turn.
TEST(FileTurns, LongNameGivesItsMemoryBackOnceTheAreaFinishes) {
    const std::string long_name = std::string(64u << 10, 'n') + ".SQD";
    struct Row {
        const char* title;
        void (*step)(FileTurns&, const std::string&);  // how the name was published
    };
    const Row rows[] = {
        {"waiting", [](FileTurns& turns, const std::string& name) { turns.waiting(0, name); }},
        {"sure of its file",
         [](FileTurns& turns, const std::string& name) { turns.verified(0, name, false); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        FileTurns turns(4);
        turns.publish(0, file_a);
        row.step(turns, long_name);
        ASSERT_GE(turns.name_capacity(0), long_name.size());
        turns.finish(0);
        EXPECT_LT(turns.name_capacity(0), long_name.size());
    }
}

// The ring holds as many turns as there are areas in hand, and the
// earliest area still in hand may be that many areas back, less one: the
// window of the run stays full while a slow area waits. An area looks back
// over every one of them, at every distance, in the ring's first round and
// once it has gone round.
TEST(FileTurns, AnAreaLooksBackOverEveryAreaInHand) {
    constexpr std::uint64_t ring = 4;
    for (std::uint64_t later = 1; later <= 2 * ring + 1; ++later) {
        for (std::uint64_t distance = 1; distance < ring && distance <= later; ++distance) {
            const std::uint64_t earlier = later - distance;
            SCOPED_TRACE("area " + std::to_string(later) + ", the earlier one " +
                         std::to_string(earlier));
            // Every area before `later` is finished but `earlier`, which is
            // still on file_a; the others had file_b.
            const auto in_hand = [&](FileTurns& turns) {
                for (std::uint64_t position = 0; position < later; ++position) {
                    if (position == earlier) {
                        turns.publish(position, file_a);
                        continue;
                    }
                    turns.publish(position, file_b);
                    turns.finish(position);
                }
            };
            {
                FileTurns turns(ring);
                in_hand(turns);
                Taker taker(turns, later, file_a);
                while (!turns.is_waiting(later) && !taker.taken())
                    std::this_thread::yield();
                EXPECT_FALSE(taker.taken()) << "took its turn before the earlier area finished";
                turns.finish(earlier);
                taker.join();
                EXPECT_TRUE(taker.taken());
            }
            {
                // The earlier area came to file_a after the later one took
                // its turn on it: the later one makes way before it writes.
                FileTurns turns(ring);
                in_hand(turns);
                turns.publish(later, file_a);
                turns.verified(later, "", false);
                EXPECT_EQ(turns.clear_earlier(later, file_a, "", false), earlier);
            }
        }
    }
}

// Before it writes, an area makes way for an earlier one still in flight
// that is on its way to the same base: one whose file it has, or one that
// waits or has verified with a name that leads to it. A pack can leave an
// earlier area on a file that is gone, to start over in the file of a later
// one, and one that takes no lock can do so after that area verified.
TEST(FileTurns, AnEarlierAreaOnItsWayToTheSameBaseGoesFirst) {
    testing::TempDir dir;
    testing::write_file(dir / "base.SQD", "base");
    testing::write_file(dir / "other.SQD", "other");
    // Where the system makes no symbolic links (Windows under wine), the
    // rows of links are left out.
    std::error_code no_links;
    std::filesystem::create_symlink("base.SQD", dir / "link.SQD", no_links);
    FileIdentity base;
    FileIdentity other;
    ASSERT_TRUE(identity_of_name(dir / "base.SQD", base));
    ASSERT_TRUE(identity_of_name(dir / "other.SQD", other));
    // The names an area opened its file by, and whether each ends in a
    // symbolic link.
    struct Name {
        const char* name;
        bool through_a_link;
    };
    const Name base_name{"base.SQD", false};
    struct Row {
        const char* title;
        FileIdentity earlier_file;
        bool waits;  // else it has verified its file
        Name earlier;
        Name later;
        bool makes_way;
    };
    const Row rows[] = {
        {"verified on another file", other, false, {"other.SQD", false}, base_name, false},
        {"verified on this file, after starting over", base, false, base_name, base_name, true},
        {"verified on a file that is gone, its name leading here", file_a, false, base_name,
         base_name, true},
        {"verified on a file that is gone, its name leading elsewhere", file_a, false,
         {"other.SQD", false}, base_name, false},
        {"verified on a file that is gone, its name spelled otherwise leading here", file_a, false,
         {"./base.SQD", false}, base_name, true},
        {"verified on a file that is gone, its link leading here", file_a, false,
         {"link.SQD", true}, base_name, true},
        {"verified on a file that is gone, its name leading where this one's link does", file_a,
         false, base_name, {"link.SQD", true}, true},
        {"waiting, its name leading elsewhere", other, true, {"other.SQD", false}, base_name, false},
        {"waiting on a file that is gone, its name leading here", file_a, true, base_name,
         base_name, true},
        {"waiting on a file that is gone, its link leading here", file_a, true,
         {"link.SQD", true}, base_name, true},
        // It may be stored in another letter case, not yet found.
        {"waiting, its name leading nowhere", file_a, true, {"gone.SQD", false}, base_name, true},
    };
    for (const Row& row : rows) {
        if (no_links && (row.earlier.through_a_link || row.later.through_a_link))
            continue;
        SCOPED_TRACE(row.title);
        FileTurns turns(16);
        turns.publish(0, row.earlier_file);
        const std::string earlier_name = dir / row.earlier.name;
        if (row.waits)
            turns.waiting(0, earlier_name);
        else
            turns.verified(0, earlier_name, row.earlier.through_a_link);
        const std::string later_name = dir / row.later.name;
        turns.publish(1, base);
        turns.verified(1, later_name, row.later.through_a_link);
        EXPECT_EQ(turns.clear_earlier(1, base, later_name, row.later.through_a_link),
                  row.makes_way ? 0u : FileTurns::none);
    }
}

// An earlier area that waits for a file server's lease, then for the lock,
// and starts over, publishes its name at every step, while a later area
// reads that name to tell whether the earlier one may be on its way to its
// base. Each side goes on until the other has made many of its moves, so
// that they overlap; the name leads to another file throughout, so the
// later area never makes way. ThreadSanitizer, which CI runs this suite
// under, reports a name copied without its guard.
TEST(FileTurns, NameReadWhileTheEarlierAreaPublishesItAgain) {
    testing::TempDir dir;
    testing::write_file(dir / "base.SQD", "base");
    testing::write_file(dir / "other.SQD", "other");
    const std::string own = dir / "base.SQD";
    const std::string other = dir / "other.SQD";
    FileIdentity base;
    ASSERT_TRUE(identity_of_name(own, base));
    constexpr int moves = 2000;
    FileTurns turns(16);
    turns.publish(0, file_a);
    turns.publish(1, base);
    turns.verified(1, own, false);
    // Counts alone, in relaxed order: they give neither side a view of the
    // other's name.
    std::atomic<int> rounds{0};
    std::atomic<int> looks{0};
    std::thread earlier([&] {
        while (rounds.load(std::memory_order_relaxed) < moves ||
               looks.load(std::memory_order_relaxed) < moves) {
            turns.publish(0, file_a);
            turns.waiting(0, other);  // for the lease
            turns.resume(0);
            turns.waiting(0, other);  // for the lock
            turns.resume(0);
            turns.verified(0, other, false);
            rounds.fetch_add(1, std::memory_order_relaxed);
        }
    });
    int made_way = 0;
    while (looks.load(std::memory_order_relaxed) < moves ||
           rounds.load(std::memory_order_relaxed) < moves) {
        if (turns.clear_earlier(1, base, own, false) != FileTurns::none)
            ++made_way;
        looks.fetch_add(1, std::memory_order_relaxed);
    }
    earlier.join();
    EXPECT_EQ(made_way, 0);
}

TEST(FileTurns, AnAreaWritesOnlyOnceEveryEarlierOneHasShownWhereItIs) {
    FileTurns turns(16);
    turns.publish(0, file_b);
    turns.publish(1, file_a);
    turns.verified(1, "", false);
    std::atomic<bool> cleared{false};
    std::thread later([&] {
        EXPECT_EQ(turns.clear_earlier(1, file_a, "", false), FileTurns::none);
        cleared.store(true);
    });
    // Area 0 is under way: it may yet start over in area 1's file.
    EXPECT_FALSE(cleared.load());
    turns.verified(0, "", false);
    later.join();
    EXPECT_TRUE(cleared.load());
}

}  // namespace
}  // namespace vextrel
