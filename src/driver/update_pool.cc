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

// A path that held more than this gives its memory back once its area is
// reported, so that a few long lines do not stay in every record.
constexpr std::size_t kept_path_capacity = 4096;

}  // namespace

UpdatePool::UpdatePool(RunFiles& files, Report& report, unsigned most_threads,
                       std::size_t window)
    : files_(files),
      report_(report),
      window_(std::clamp<std::size_t>(window, 1, window_areas)),
      slots_(std::make_unique<Slot[]>(window_)),
      most_threads_(std::min(most_threads, free_descriptors())),
      sampled_at_(Clock::now()),
      cpu_at_sample_(process_cpu_time()),
      cpus_(usable_cpus()) {
    if (most_threads_ == 0 || !header_lock_is_per_open_file())
        return;
    files_.threads = this;
    {
        const std::lock_guard<sync::mutex> hold(threads_mutex_);
        start_threads(std::min(cpus_, most_threads_));
    }
    if (threads_started_.load() == 0)
        files_.threads = nullptr;
}

// With threads_mutex_ held.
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

// `more` threads, or 0 for all the pool may have.
void UpdatePool::start_more_threads(std::size_t more) {
    const std::lock_guard<sync::mutex> hold(threads_mutex_);
    const std::size_t most = most_threads_;
    if (stopping_.load() || threads_.size() >= most)
        return;
    start_threads(more == 0 ? most : std::min(threads_.size() + more, most));
}

UpdatePool::~UpdatePool() {
    {
        // No thread starts another once the pool stops.
        const std::lock_guard<sync::mutex> no_more(threads_mutex_);
        const std::lock_guard<sync::mutex> hold(mutex_);
        stopping_.store(true);
    }
    areas_handed_out_.notify_all();
    for (sync::thread& thread : threads_)
        thread.join();
    files_.threads = nullptr;
}

AreaSettings* UpdatePool::free_slot() {
    if (out_of_memory() || added_ - reported_.load() >= window_ ||
        path_bytes_.load() >= window_path_bytes)
        return nullptr;
    return &slot(added_).area;
}

void UpdatePool::add_area() {
    path_bytes_.fetch_add(slot(added_).area.path.size());
    ++added_;
    if (threads_started_.load(std::memory_order_relaxed) == 0)
        (void)update(next_.fetch_add(1));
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

void UpdatePool::wait_for_room() {
    hand_out();
    // The areas may all have been reported since the window was seen full:
    // the driver waits for no area it has not added.
    const std::uint64_t reported = reported_.load();
    const std::uint64_t in_hand = added_ - reported;
    if (in_hand > 0)
        wait_for_reported(reported + std::max<std::uint64_t>(1, in_hand / 4));
}

void UpdatePool::wait_until_reported() {
    hand_out();
    wait_for_reported(added_);
}

void UpdatePool::wait_for_reported(std::uint64_t count) {
    // Without threads every area is reported as it is added.
    if (threads_started_.load(std::memory_order_relaxed) == 0)
        return;
    for (;;) {
        const std::uint32_t events = room_made_.load();
        // The driver sets wake_driver_at_ before it looks at reported_: either
        // it sees the areas reported, or the thread that reports them sees
        // it and wakes it. Both sides write with a read-modify-write, which
        // no emulator lets the next read pass (see update()).
        (void)wake_driver_at_.exchange(count);
        if (reported_.load() >= count)
            break;
        if (before_sleeping_for_room)
            before_sleeping_for_room();
        room_made_.wait_while(events);
    }
    wake_driver_at_.store(no_area);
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
    // The thread that reports stores reported_ before it looks at the flag
    // of the area it has come to: either it sees this flag, or this thread
    // sees that the area is the earliest not reported and reports it. That
    // holds only while each side's write comes before its next read in the
    // one order that every thread sees (sequentially consistent): in
    // relaxed order this read may pass the store of the flag, both sides
    // miss each other, and the area's line waits for good. Both sides
    // write with a read-modify-write, which no emulator lets the next read
    // pass.
    (void)area.done.exchange(true);
    if (reported_.load() == position)
        report_ready();
    return slow;
}

void UpdatePool::report_ready() {
    // One thread reports at a time; one that asks while another reports
    // leaves its request to that one, which passes over the areas again
    // for it.
    std::uint32_t requests = 1;
    if (report_requests_.fetch_add(requests) != 0)
        return;
    do
        report_done_areas();
    while ((requests = report_requests_.fetch_sub(requests) - requests) != 0);
}

void UpdatePool::report_done_areas() {
    std::uint64_t next = reported_.load();
    const std::uint64_t first = next;
    while (slot(next).done.load()) {
        Slot& done = slot(next);
        if (done.outcome == Outcome::reported)
            report_.area(done.area, done.result);
        path_bytes_.fetch_sub(done.area.path.size());
        if (done.area.path.capacity() > kept_path_capacity)
            std::string().swap(done.area.path);
        done.done.store(false, std::memory_order_relaxed);
        (void)reported_.exchange(++next);
    }
    if (next == first)
        return;
    report_.send();
    if (next >= wake_driver_at_.load())
        room_made_.add(1);
}
void UpdatePool::waiting_on_another_process(bool first) {
    if (may_grow_.load(std::memory_order_relaxed)) {
        if (first) {
            // A thread that waits for a tosser's lock or a file server uses
            // no CPU: an extra thread takes its place, so that the areas
            // after it go on as many at a time as before, however busy the
            // CPUs are.
            start_more_threads(1);
        } else {
            consider_growing();
        }
    }
}

void UpdatePool::consider_growing() {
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
    start_more_threads(0);
}

}  // namespace vextrel
