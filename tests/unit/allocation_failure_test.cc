// Cases that make any one allocation fail, through this program's own
// operator new. They live in a program of their own: a memory checker such
// as valgrind puts its allocator in place of this one, and would take every
// other case's frees for mismatched ones.

#include <gtest/gtest.h>
#ifdef __linux__
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/folded_names.h"
#include "hang_guard.h"
#include "temp_dir.h"
#include "way_down.h"

// The allocations this thread has left before one fails with
// std::bad_alloc; -1 for none that fails.
static thread_local long allocations_before_failure = -1;

void* operator new(std::size_t size) {
    if (allocations_before_failure >= 0 && allocations_before_failure-- == 0)
        throw std::bad_alloc();
    if (void* memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}
// GCC takes the pair for a mismatch: it pairs free() with malloc() alone.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace vextrel {
namespace {

using Answer = NameLookup::Answer;

// Looks `name` up with allocation `fail_at` of this thread, counted from
// the lookup's start, failing: whether memory ran out.
bool runs_out_looking_up(NameLookup& names, const std::string& name, long fail_at) {
    std::string found;
    found.reserve(name.size());
    allocations_before_failure = fail_at;
    bool ran_out = false;
    try {
        (void)names.find_stored_name(name, found);
    } catch (const std::bad_alloc&) {
        ran_out = true;
    }
    allocations_before_failure = -1;
    return ran_out;
}

// Memory that runs out at any allocation of a lookup goes to the caller,
// and leaves no folder that a later lookup waits to see listed: nobody
// lists it, and that lookup would wait for good. Nor does it leave the
// budget counting what is no longer kept: once the lookup has been made
// again, the folders kept take what they take when nothing failed.
TEST(NameLookup, OutOfMemoryAtAnyStepOfALookupLeavesNoListingToWaitFor) {
    if (!file_names_are_case_sensitive())
        GTEST_SKIP() << "the file system matches names without regard to case";
    testing::TempDir temp;
    // Without symlinks or "..", which the listings above would not show.
    const std::filesystem::path dir = std::filesystem::canonical(temp.path());
    for (const char* name : {"msgs/area.sqd", "a/x.sqd"})
        testing::write_file((dir / name).string(), "base");
    const std::string area = (dir / "MSGS/AREA.SQD").string();
    // Each allocation of the listings of the folders above would be
    // another turn, and listing all of them again in each.
    const std::string way = testing::way_down_to(dir);
    const auto list = [&way](const std::string& folder, std::vector<std::string>& names) {
        return testing::list_the_way_down(way, folder, names);
    };
    struct Row {
        const char* what;
        std::size_t budget;
        const char* read_first;  // nullptr for none
    };
    const Row rows[] = {
        {"within the budget", NameLookup::default_budget, nullptr},
        // Keeping msgs forgets a, which takes a list of the folders kept.
        {"beyond the budget", 1, "A/X.SQD"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string found;
        std::size_t kept_when_nothing_fails = 0;
        {
            NameLookup names(list, row.budget);
            if (row.read_first != nullptr) {
                ASSERT_EQ(names.find_stored_name((dir / row.read_first).string(), found),
                          Answer::stored);
            }
            ASSERT_EQ(names.find_stored_name(area, found), Answer::stored);
            kept_when_nothing_fails = names.bytes_kept();
        }
        for (long fail_at = 0;; ++fail_at) {
            SCOPED_TRACE("allocation " + std::to_string(fail_at) + " fails");
            NameLookup names(list, row.budget);
            if (row.read_first != nullptr) {
                ASSERT_EQ(names.find_stored_name((dir / row.read_first).string(), found),
                          Answer::stored);
            }
            const bool ran_out = runs_out_looking_up(names, area, fail_at);
            testing::HangGuard guard(std::chrono::seconds(60),
                                     "a lookup waited for a folder that nobody lists");
            ASSERT_EQ(names.find_stored_name(area, found), Answer::stored);
            EXPECT_EQ(found, (dir / "msgs/area.sqd").string());
            guard.dismiss();
            EXPECT_EQ(names.bytes_kept(), kept_when_nothing_fails);
            if (!ran_out)
                break;
        }
    }
}

#ifdef __linux__
// Whether the thread `tid` of this process sleeps, as the system says.
bool thread_sleeps(long tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state follows the name, which is in parentheses.
    const std::size_t name_end = line.rfind(')');
    return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'S';
}

// Memory that runs out as a listing is kept, however far keeping it went,
// goes to the lookup that listed and to every lookup that waited for that
// listing: nobody else lists the folder for it.
TEST(NameLookup, OutOfMemoryKeepingAListingReachesTheLookupsThatWaitForIt) {
    if (!file_names_are_case_sensitive())
        GTEST_SKIP() << "the file system matches names without regard to case";
    testing::TempDir temp;
    // Without symlinks or "..", which the listings above would not show.
    const std::filesystem::path dir = std::filesystem::canonical(temp.path());
    for (const char* name : {"a/x.sqd", "b/x.sqd", "b/y.sqd"})
        testing::write_file((dir / name).string(), "base");
    const std::string folder_b = (dir / "b").string();
    const std::string way = testing::way_down_to(dir);
    for (long fail_at = 0;; ++fail_at) {
        SCOPED_TRACE("allocation " + std::to_string(fail_at) + " fails");
        // The lister's listing of b waits until the other lookup sleeps,
        // which it does only once it waits for that listing.
        std::atomic<std::thread::id> lister;
        std::atomic<bool> lister_in_b{false};
        std::atomic<long> waiter_tid{0};
        const auto list = [&](const std::string& folder, std::vector<std::string>& names) {
            const long left = allocations_before_failure;
            allocations_before_failure = -1;
            if (folder == folder_b && std::this_thread::get_id() == lister.load()) {
                lister_in_b.store(true);
                lister_in_b.notify_all();
                while (waiter_tid.load() == 0 || !thread_sleeps(waiter_tid.load()))
                    std::this_thread::yield();
            }
            const FolderListing listing = testing::list_the_way_down(way, folder, names);
            allocations_before_failure = left;
            return listing;
        };
        // So small that keeping b forgets a, read first.
        NameLookup names(list, 1);
        std::string found;
        ASSERT_EQ(names.find_stored_name((dir / "A/X.SQD").string(), found), Answer::stored);

        testing::HangGuard guard(std::chrono::seconds(60),
                                 "a lookup waited for a listing that was never handed on");
        bool ran_out = false;
        std::thread listing([&] {
            lister.store(std::this_thread::get_id());
            ran_out = runs_out_looking_up(names, (dir / "B/X.SQD").string(), fail_at);
            lister_in_b.store(true);
            lister_in_b.notify_all();
        });
        lister_in_b.wait(false);
        Answer waited = Answer::not_stored;
        bool waiter_ran_out = false;
        std::thread waiting([&] {
            std::string stored;
            waiter_tid.store(static_cast<long>(syscall(SYS_gettid)));
            try {
                waited = names.find_stored_name((dir / "B/Y.SQD").string(), stored);
            } catch (const std::bad_alloc&) {
                waiter_ran_out = true;
            }
        });
        listing.join();
        waiting.join();
        guard.dismiss();
        if (!waiter_ran_out) {
            EXPECT_EQ(waited, Answer::stored);
        }
        ASSERT_EQ(names.find_stored_name((dir / "B/Y.SQD").string(), found), Answer::stored);
        if (!ran_out)
            break;
    }
}
#endif

}  // namespace
}  // namespace vextrel
