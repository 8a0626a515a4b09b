#include "driver/update_pool.h"

#include <algorithm>
#include <exception>
#include <new>
#include <string>

namespace vextrel {
namespace {

using Clock = sync::Clock;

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
// that it is woken once for many quick ones; without the batch a run on
// one CPU takes 1.4 times as long. Where an area waits for another process
// it reports the areas before that one at once, and where the last of a
// batch is not done within batch_wait (areas that wait for each other, or
// on a slow file), it reports each area as soon as it is done: a line
// appears at most that late after its area and those before it are done.
constexpr std::uint64_t report_batch = 64;
constexpr std::chrono::milliseconds batch_wait{100};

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
      cpus_(usable_cpus()) {
    if (most_threads_ == 0 || !header_lock_is_per_open_file())
        return;
    files_.threads = this;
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
        } catch (const std::exception&) {  // no thread or no memory
            most_threads_ = static_cast<unsigned>(threads_.size());
        }
        if (!threads_.empty())
            break;
    }
    threads_started_.store(threads_.size());
    may_grow_.store(threads_.size() < most_threads_);
}

void UpdatePool::start_wanted_threads() {
    const std::size_t most = most_threads_;
    if (growth_wanted_.exchange(false) && threads_.size() < most)
        start_threads(most);
    if (const unsigned extra = extra_threads_wanted_.exchange(0);
        extra > 0 && threads_.size() < most)
        start_threads(std::min<std::size_t>(threads_.size() + extra, most));
}

UpdatePool::~UpdatePool() {
    {
        const std::lock_guard<sync::mutex> hold(mutex_);
        stopping_.store(true);
    }
    areas_handed_out_.notify_all();
    for (sync::thread& thread : threads_)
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
        { const std::lock_guard<sync::mutex> hold(mutex_); }
        areas_handed_out_.notify_all();
    }
}

bool UpdatePool::report_done(Report& report) {
    if (reported_ == added_)
        return false;
    hand_out();
    if (threads_.empty())
        (void)update(next_.fetch_add(1));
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

void UpdatePool::work() {
    for (;;) {
        // Areas are taken in configuration order, each by one thread.
        const std::uint64_t position = next_.fetch_add(1);
        if (!wait_for_area(position))
            return;
        if (update(position) && may_grow_.load(std::memory_order_relaxed))
            consider_growing();
    }
}

bool UpdatePool::wait_for_area(std::uint64_t position) {
    if (handed_out_.load() > position)
        return true;
    std::unique_lock<sync::mutex> hold(mutex_);
    idle_threads_.fetch_add(1);
    areas_handed_out_.wait(hold, [&] { return stopping_.load() || handed_out_.load() > position; });
    idle_threads_.fetch_sub(1);
    return !stopping_.load();
}

bool UpdatePool::update(std::uint64_t position) {
    const Clock::time_point started = Clock::now();
    Slot& area = slot(position);
    if (position > out_of_memory_at_.load() || stopping_.load()) {
        // A later area may already wait for this one's turn.
        files_.turns.finish(position);
        area.outcome = Outcome::skipped;
    } else {
        bool ran_out = false;
        try {
            area.result = update_area_header(area.area, position, files_);
            ran_out = area.result == UpdateResult::out_of_descriptors;
        } catch (const std::bad_alloc&) {
            ran_out = true;
        }
        area.outcome = ran_out ? Outcome::out_of_memory : Outcome::reported;
        if (ran_out) {
            // Memory or descriptors ran out, and nothing was written for
            // this area. The areas under way are finished and reported; no
            // later one is started.
            std::uint64_t first = out_of_memory_at_.load();
            while (position < first && !out_of_memory_at_.compare_exchange_weak(first, position)) {
            }
        }
    }
    const bool slow = Clock::now() - started >= slow_update;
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
        driver_events_.add(1);
    return slow;
}

void UpdatePool::wait_until_done(std::uint64_t earliest) {
    const Clock::time_point batch_until = Clock::now() + batch_wait;
    for (;;) {
        const std::uint32_t events = driver_events_.load();
        start_wanted_threads();
        // The last of a batch is usually done after the ones before it, as
        // the threads take the areas in order; when it is done first, an
        // area waits for another process, or the batch takes long, the
        // earliest one is awaited.
        const std::uint64_t last = std::min(earliest + report_batch, added_) - 1;
        const bool by_batch = !report_soon_.load() && !slot(last).done.load() &&
                              Clock::now() < batch_until;
        const std::uint64_t awaited = by_batch ? last : earliest;
        (void)awaited_.exchange(awaited);
        if (slot(awaited).done.load())
            break;
        if (!by_batch && before_sleeping_until_done)
            before_sleeping_until_done();
        driver_events_.wait_while(events, by_batch ? batch_until : Clock::time_point::max());
    }
    awaited_.store(no_area);
}

void UpdatePool::waiting_on_another_process(bool first) {
    if (may_grow_.load(std::memory_order_relaxed)) {
        if (first) {
            // A thread that waits for a tosser's lock or a file server uses
            // no CPU: an extra thread takes its place, so that the areas
            // after it go on as many at a time as before, however busy the
            // CPUs are.
            extra_threads_wanted_.fetch_add(1);
            driver_events_.add(1);
        } else {
            consider_growing();
        }
    }
    // Set until the driver has reported the areas before this one, so that
    // the waits of one area wake it once.
    if (!report_soon_.exchange(true))
        driver_events_.add(1);
}

void UpdatePool::consider_growing() {
    if (growth_wanted_.load())
        return;
    {
        const std::lock_guard<sync::mutex> hold(sample_mutex_);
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
        const auto busy_cpus =
            std::min<std::size_t>(cpus_, threads_started_.load(std::memory_order_relaxed));
        if (used * 100 >= passed * (idle_below_percent * busy_cpus))
            return;
    }
    if (cpu_wait_percent_of_this_thread() > waiting_for_cpus_percent)
        return;
    growth_wanted_.store(true);
    driver_events_.add(1);
}

}  // namespace vextrel
