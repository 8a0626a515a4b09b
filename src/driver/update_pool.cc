#include "driver/update_pool.h"

#include <algorithm>
#include <new>
#include <string>
#include <system_error>

namespace vextrel {
namespace {

using Clock = std::chrono::steady_clock;

// An update that takes longer than this may have waited on its files; the
// pool then looks at how busy the CPUs were.
constexpr std::chrono::milliseconds slow_update{1};

// The CPU time of the process is compared with the time passed over no
// less than this, long enough for the start of a run not to count much.
constexpr std::chrono::milliseconds cpu_sample_span{10};

// While the areas take less than this share of the CPUs the run may use,
// they wait on something. Where the system tells, a thread that spent more
// than this share of its time wanting a CPU waiting for one waits for the
// CPUs, which other processes keep busy, not on its files: more threads
// would only take more of those CPUs from the others.
constexpr unsigned idle_below_percent = 25;
constexpr int waiting_for_cpus_percent = 25;

// The driver waits for this many areas at a time rather than for each, so
// that it is woken once for many, unless an area waits for another process:
// then it reports the areas before that one at once.
constexpr std::uint64_t report_batch = 64;

// Enough for an update and its letter-case lookup, with room for the
// sanitizers' larger frames. ThreadSanitizer refuses to start a thread with
// a stack under 1 MiB, so that is tried where the small one fails.
constexpr std::size_t thread_stack_bytes = std::size_t{256} << 10;
constexpr std::size_t larger_thread_stack_bytes = std::size_t{1} << 20;

// A path that held more than this gives its memory back once its area is
// reported, so that a few long lines do not stay in every record.
constexpr std::size_t kept_path_capacity = 4096;

}  // namespace

UpdatePool::UpdatePool(RunFiles& files, unsigned most_threads)
    : files_(files),
      most_threads_(std::min(most_threads, free_descriptors())),
      slots_(std::make_unique<Slot[]>(window_areas)),
      sampled_at_(Clock::now()),
      cpu_at_sample_(process_cpu_time()),
      cpus_(usable_cpus()),
      driver_(std::this_thread::get_id()) {
    if (most_threads_ == 0 || !header_lock_is_per_open_file())
        return;
    files_.threads = this;
    // On one CPU a thread beside the driver would only take turns with it
    // for that CPU: the driver makes the updates itself, until one waits
    // for another process or on its files.
    if (cpus_ <= 1) {
        may_grow_.store(true);
        return;
    }
    start_threads(std::min(cpus_, most_threads_));
    if (threads_.empty())
        files_.threads = nullptr;
}

void UpdatePool::start_threads(std::size_t count) {
    // The first threads get the small stack, or where none starts with it,
    // the larger one; later ones get what the first did.
    const bool first = threads_.empty();
    const unsigned most = most_threads_;
    for (const std::size_t stack_bytes : {thread_stack_bytes, larger_thread_stack_bytes}) {
        if (first) {
            set_thread_stack_size(stack_bytes);
            most_threads_ = most;
        }
        // The run goes on with the threads that did start, or with none.
        try {
            threads_.reserve(count);
            while (threads_.size() < count)
                threads_.emplace_back(&UpdatePool::work, this);
        } catch (const std::system_error&) {
            most_threads_ = static_cast<unsigned>(threads_.size());
        } catch (const std::bad_alloc&) {
            most_threads_ = static_cast<unsigned>(threads_.size());
        }
        if (!threads_.empty())
            break;
    }
    threads_started_.store(threads_.size());
    may_grow_.store(threads_.size() < most_threads_);
}

void UpdatePool::start_wanted_threads() {
    // An update the driver makes holds a descriptor as a thread's does.
    const std::size_t most =
        most_threads_ - std::min(most_threads_, driver_updates_.load() ? 1u : 0u);
    if (growth_wanted_.exchange(false) && threads_.size() < most)
        start_threads(most);
    if (const unsigned stand_ins = stand_ins_wanted_.exchange(0);
        stand_ins > 0 && threads_.size() < most)
        start_threads(std::min<std::size_t>(threads_.size() + stand_ins, most));
}

UpdatePool::~UpdatePool() {
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        stopping_.store(true);
    }
    areas_handed_out_.notify_all();
    for (std::thread& thread : threads_)
        thread.join();
    files_.threads = nullptr;
}

AreaSettings* UpdatePool::free_slot() {
    if (out_of_memory() || added_ - reported_ >= window_areas ||
        path_bytes_ >= window_path_bytes)
        return nullptr;
    return &slot(added_).area;
}

void UpdatePool::add_area() {
    path_bytes_ += slot(added_).area.path.size();
    ++added_;
}

void UpdatePool::hand_out() {
    if (handed_out_.load(std::memory_order_relaxed) == added_)
        return;
    (void)handed_out_.exchange(added_);
    // A thread counts itself idle before it looks at handed_out_, under the
    // mutex: either it sees the new areas, or it is seen here and woken.
    if (idle_threads_.load() > 0) {
        { const std::lock_guard<std::mutex> hold(mutex_); }
        areas_handed_out_.notify_all();
    }
}

bool UpdatePool::report_done(Report& report) {
    if (reported_ == added_)
        return false;
    hand_out();
    if (threads_.empty())
        update_on_driver();
    else
        wait_until_done(reported_);
    // Cleared before the done areas are looked at: an area that starts to
    // wait after them sets it again.
    report_soon_.store(false);
    while (reported_ < added_ && slot(reported_).done.load()) {
        Slot& done = slot(reported_);
        if (done.outcome == Outcome::reported)
            report.area(done.area, done.result);
        path_bytes_ -= done.area.path.size();
        if (done.area.path.capacity() > kept_path_capacity)
            std::string().swap(done.area.path);
        done.done.store(false, std::memory_order_relaxed);
        ++reported_;
    }
    return true;
}

void UpdatePool::update_on_driver() {
    // The driver takes the areas in turn as the threads would, so that
    // threads started after it go on from the area after its last.
    const std::uint64_t position = next_.fetch_add(1);
    driver_updates_.store(true);
    const Clock::time_point started = Clock::now();
    update(position);
    if (may_grow_.load(std::memory_order_relaxed) && Clock::now() - started >= slow_update)
        consider_growing();
    driver_updates_.store(false);
    start_wanted_threads();
}

void UpdatePool::work() {
    for (;;) {
        // Areas are taken in configuration order, each by one thread.
        const std::uint64_t position = next_.fetch_add(1);
        if (!wait_for_area(position))
            return;
        const Clock::time_point started = Clock::now();
        update(position);
        if (may_grow_.load(std::memory_order_relaxed) && Clock::now() - started >= slow_update)
            consider_growing();
    }
}

bool UpdatePool::wait_for_area(std::uint64_t position) {
    if (handed_out_.load() > position)
        return true;
    std::unique_lock<std::mutex> hold(mutex_);
    idle_threads_.fetch_add(1);
    areas_handed_out_.wait(hold, [&] { return stopping_.load() || handed_out_.load() > position; });
    idle_threads_.fetch_sub(1);
    return !stopping_.load();
}

void UpdatePool::update(std::uint64_t position) {
    Slot& area = slot(position);
    if (position > out_of_memory_at_.load() || stopping_.load()) {
        area.outcome = Outcome::skipped;
    } else {
        try {
            area.result = update_area_header(area.area, position, files_);
            area.outcome = Outcome::reported;
        } catch (const std::bad_alloc&) {
            // Nothing was written for this area. The areas under way are
            // finished and reported; no later one is started.
            area.outcome = Outcome::out_of_memory;
            std::uint64_t first = out_of_memory_at_.load();
            while (position < first && !out_of_memory_at_.compare_exchange_weak(first, position)) {
            }
        }
    }
    if (files_.threads != nullptr && updates_alone())
        files_.turns.finish_alone(position);
    else
        files_.turns.finish(position);
    // The driver sets awaited_ before it looks at the flag: either it sees
    // the flag, or it is seen here and woken. That holds only while each
    // side's write comes before its next read in the one order that every
    // thread sees (sequentially consistent): in relaxed order this read may
    // pass the store of the flag, both sides miss each other, and the
    // driver sleeps for good, about once in thousands of runs of many areas
    // (Run.ThousandsOfShortRunsAllEnd). Both sides write with a
    // read-modify-write, which no emulator lets the next read pass.
    (void)area.done.exchange(true);
    if (awaited_.load() == position)
        wake_driver();
}

void UpdatePool::wait_until_done(std::uint64_t earliest) {
    for (;;) {
        const std::uint32_t events = driver_events_.load();
        start_wanted_threads();
        // The last of a batch is usually done after the ones before it, as
        // the threads take the areas in order; when it is done first, or an
        // area waits for another process, the earliest one is awaited.
        const std::uint64_t last = std::min(earliest + report_batch, added_) - 1;
        const std::uint64_t awaited =
            report_soon_.load() || slot(last).done.load() ? earliest : last;
        (void)awaited_.exchange(awaited);
        if (slot(awaited).done.load())
            break;
        driver_events_.wait_while(events);
    }
    awaited_.store(no_area);
}

void UpdatePool::waiting_on_another_process(bool first) {
    if (std::this_thread::get_id() == driver_) {
        // The driver's own update waits: a thread goes on at once with the
        // areas after it, and before each try the driver starts those that
        // the threads ask for meanwhile. It reports the areas once its own
        // is done.
        if (may_grow_.load(std::memory_order_relaxed)) {
            if (first)
                stand_ins_wanted_.fetch_add(1);
            start_wanted_threads();
        }
        return;
    }
    if (may_grow_.load(std::memory_order_relaxed)) {
        if (first) {
            // A thread that waits for a tosser's lock or a file server uses
            // no CPU: another takes its place, so that the areas after it
            // go on as many at a time as before, however busy the CPUs are.
            stand_ins_wanted_.fetch_add(1);
            wake_driver();
        } else {
            consider_growing();
        }
    }
    // Set until the driver has reported the areas before this one, so that
    // the waits of one area wake it once.
    if (!report_soon_.exchange(true))
        wake_driver();
}

std::size_t UpdatePool::updating_threads() const {
    return threads_started_.load(std::memory_order_relaxed) +
           (driver_updates_.load(std::memory_order_relaxed) ? 1 : 0);
}

bool UpdatePool::several_threads() const {
    return updating_threads() > 1;
}

bool UpdatePool::updates_alone() const {
    // Only the driver starts threads, and while it makes an update only
    // when the update tells of a wait.
    return std::this_thread::get_id() == driver_ && threads_.empty();
}

void UpdatePool::wake_driver() {
    driver_events_.add(1);
}

void UpdatePool::consider_growing() {
    if (growth_wanted_.load())
        return;
    {
        const std::lock_guard<std::mutex> hold(sample_mutex_);
        const Clock::time_point now = Clock::now();
        const auto passed = now - sampled_at_;
        if (passed < cpu_sample_span)
            return;
        // Threads that wait for a folder another one lists wait for that
        // thread, not on files of their own: more threads would only wait
        // with them, so they count as busy.
        const std::chrono::nanoseconds cpu = process_cpu_time();
        const std::chrono::nanoseconds listings = files_.names.time_waited_for_listings();
        const auto used = cpu - cpu_at_sample_ + (listings - listings_at_sample_);
        sampled_at_ = now;
        cpu_at_sample_ = cpu;
        listings_at_sample_ = listings;
        const auto busy_cpus = std::min<std::size_t>(cpus_, updating_threads());
        if (used * 100 >= passed * (idle_below_percent * busy_cpus))
            return;
    }
    if (cpu_wait_percent_of_this_thread() > waiting_for_cpus_percent)
        return;
    growth_wanted_.store(true);
    wake_driver();
}

}  // namespace vextrel
