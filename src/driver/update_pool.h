// The threads that update the areas. Each one makes the whole update of
// one area at a time, so that the waits of many areas on a disk or a file
// server overlap. The driver scans the configuration ahead of them into a
// bounded window and hands the areas out; the thread that finishes the
// earliest area not yet reported hands it, and every done area after it,
// to the report, so that lines keep coming whatever the driver waits for.
// The report and every file's bytes are those of one pass over the areas
// in turn.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/sync.h"
#include "common/watched_value.h"
#include "config/area_settings.h"
#include "driver/report.h"
#include "msgbase/area_header.h"

namespace vextrel {

/// How far the scan runs ahead of the report: window_areas areas, or paths
/// of this many bytes in all, whichever comes first, so that memory stays
/// bounded however many and however long they are.
constexpr std::size_t window_path_bytes = std::size_t{1} << 20;

/// The most threads a run has. It starts one for each CPU it may use, as
/// many as keep the CPUs busy while the files answer at once, and adds the
/// rest once the areas are seen to wait on their files, with the CPUs
/// standing idle: waiting on a disk or a file server costs no CPU. Growing
/// earns its place: all 32 threads from the start made a warm run 1.31
/// times as long and a run on one CPU 1.59 times, and a fixed CPUs + 2
/// threads made a run on the file-server model 1.82 times as long, 10
/// times on one CPU. Each update holds at most one file descriptor at a
/// time, so a run never has more threads than it has descriptors free.
constexpr unsigned update_threads = 32;

class UpdatePool : private UpdateThreads {
  public:
    /// Starts one thread for each CPU the run may use, and later more, up
    /// to `most_threads` in all, and reports every area to `report`. With
    /// none, where the header lock cannot keep two threads apart, no
    /// descriptor is free or no thread starts, the driver's own thread
    /// makes each update as it adds the area, one after the other. The
    /// window holds `window` areas, at most window_areas (a test's is
    /// smaller).
    UpdatePool(RunFiles& files, Report& report, unsigned most_threads,
               std::size_t window = window_areas);
    /// Stops and waits for the threads; areas not yet taken are not updated.
    ~UpdatePool();
    UpdatePool(const UpdatePool&) = delete;
    UpdatePool& operator=(const UpdatePool&) = delete;

    /// The record to scan the next area into, or null while the window is
    /// full or the pool takes no more areas. Driver only, as are the calls
    /// below.
    AreaSettings* free_slot();
    /// Adds the area just scanned into free_slot()'s record to the window.
    void add_area();
    /// Lets the threads start on the areas added since the last call: the
    /// driver calls it before each read of the configuration, which may
    /// wait, and before it waits itself. A thread that waits for areas is
    /// so woken once for many.
    void hand_out();
    /// Hands out and waits until the window has room again, a quarter of
    /// what it holds, for the scan to go on.
    void wait_for_room();
    /// Hands out and waits until every area added is reported.
    void wait_until_reported();

    /// True once memory ran out in an update: the pool takes no more areas.
    /// The areas before that one are still updated, as are those after it
    /// that were under way; the others after it are left as they are.
    bool out_of_memory() const { return out_of_memory_at_.load() != no_area; }

    /// Called by the driver each time it has found too few areas reported
    /// and is about to sleep until there are more. Used by tests.
    std::function<void()> before_sleeping_for_room;

  private:
    enum class Outcome { reported, skipped, out_of_memory };

    // Written by the thread that updates the area, then read by the thread
    // that reports it once `done` is set; the driver fills the rest.
    struct Slot {
        AreaSettings area;
        UpdateResult result = UpdateResult::updated;
        Outcome outcome = Outcome::reported;
        sync::atomic<bool> done{false};
    };

    Slot& slot(std::uint64_t position) {
        return slots_[static_cast<std::size_t>(position % window_)];
    }
    void work();
    bool wait_for_area(std::uint64_t position);
    bool update(std::uint64_t position);
    void report_ready();
    void report_done_areas();
    void wait_for_reported(std::uint64_t count);
    void start_threads(std::size_t count);
    void start_more_threads(std::size_t more);
    void waiting_on_another_process(bool first) override;
    bool several_threads() const override { return threads_started_.load() > 1; }
    void consider_growing();

    RunFiles& files_;
    Report& report_;
    const std::size_t window_;
    std::unique_ptr<Slot[]> slots_;
    std::uint64_t added_ = 0;  // driver only: areas added
    sync::atomic<std::uint64_t> handed_out_{0};
    sync::atomic<std::uint64_t> next_{0};  // the next area a thread takes
    static constexpr std::uint64_t no_area = ~std::uint64_t{0};
    sync::atomic<std::uint64_t> out_of_memory_at_{no_area};  // the first area short of memory

    // The report: the areas reported, or passed over, and the bytes of the
    // paths of those in the window. One thread at a time reports: the one
    // whose request took `report_requests_` from 0, until none is left.
    sync::atomic<std::uint64_t> reported_{0};
    sync::atomic<std::size_t> path_bytes_{0};
    sync::atomic<std::uint32_t> report_requests_{0};
    // The driver waits for room: it is woken once this many are reported.
    sync::atomic<std::uint64_t> wake_driver_at_{no_area};
    WatchedValue<std::uint32_t> room_made_;

    sync::mutex mutex_;  // guards nothing but the hand-over to idle threads
    sync::condition_variable areas_handed_out_;
    sync::atomic<unsigned> idle_threads_{0};
    sync::atomic<bool> stopping_{false};

    // Started by the driver at first, and by a thread that finds more
    // wanted.
    sync::mutex threads_mutex_;
    std::vector<sync::thread> threads_;   // guarded by threads_mutex_
    unsigned most_threads_;               // guarded by threads_mutex_
    sync::atomic<std::size_t> threads_started_{0};  // threads_.size(), for the threads
    sync::atomic<bool> may_grow_{false};  // false once the pool has all its threads

    // The process's CPU time, and its threads' waits for folder listings,
    // at the last look, to tell waiting on files from waiting for a CPU.
    sync::mutex sample_mutex_;
    std::chrono::steady_clock::time_point sampled_at_;  // guarded by sample_mutex_
    std::chrono::nanoseconds cpu_at_sample_{0};         // guarded by sample_mutex_
    std::chrono::nanoseconds listings_at_sample_{0};    // guarded by sample_mutex_
    unsigned cpus_;
};

}  // namespace vextrel
