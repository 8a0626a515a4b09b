#include "driver/update_pool.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <string>
#include <system_error>

namespace vextrel {
namespace {

// An area the report waits for longer than this is waiting on its disk or
// file server, not on a CPU: the pool then starts all its threads.
constexpr std::chrono::milliseconds waiting_on_files{2};

// The driver waits for this many areas at a time rather than for each, so
// that it is woken once for many.
constexpr std::uint64_t report_batch = 64;

// Enough for an update and its letter-case lookup, with room for the
// sanitizers' larger frames.
constexpr std::size_t thread_stack_bytes = std::size_t{256} << 10;

// A path that held more than this gives its memory back once its area is
// reported, so that a few long lines do not stay in every record.
constexpr std::size_t kept_path_capacity = 4096;

}  // namespace

UpdatePool::UpdatePool(RunFiles& files, unsigned most_threads)
    : files_(files), most_threads_(most_threads), slots_(std::make_unique<Slot[]>(window_areas)) {
    if (most_threads_ == 0 || !header_lock_is_per_open_file())
        return;
    set_thread_stack_size(thread_stack_bytes);
    start_threads(std::clamp(usable_cpus(), 1u, most_threads_));
}

void UpdatePool::start_threads(std::size_t count) {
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
}

UpdatePool::~UpdatePool() {
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        stopping_.store(true);
    }
    areas_handed_out_.notify_all();
    for (std::thread& thread : threads_)
        thread.join();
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
    handed_out_.store(added_);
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
    if (threads_.empty()) {
        update(reported_);
    } else {
        // The last of a batch is usually done after the ones before it, as
        // the threads take the areas in order; when it is done first, the
        // earliest one is what the report waits for.
        const std::uint64_t last = std::min(reported_ + report_batch, added_) - 1;
        wait_until_done(slot(last).done.load() ? reported_ : last);
    }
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
    files_.written.areas_done_before(reported_);
    return true;
}

void UpdatePool::work() {
    for (;;) {
        // Areas are taken in configuration order, each by one thread.
        const std::uint64_t position = next_.fetch_add(1);
        if (!wait_for_area(position))
            return;
        update(position);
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
    area.done.store(true);
    if (awaited_.load() == position) {
        { const std::lock_guard<std::mutex> hold(mutex_); }
        area_done_.notify_one();
    }
}

void UpdatePool::wait_until_done(std::uint64_t position) {
    const Slot& area = slot(position);
    if (area.done.load())
        return;
    std::unique_lock<std::mutex> hold(mutex_);
    // Set before the driver looks at the area's flag, under the mutex: the
    // thread that sets the flag then either is seen here or sees this.
    awaited_.store(position);
    while (!area_done_.wait_for(hold, waiting_on_files, [&] { return area.done.load(); })) {
        if (threads_.size() < most_threads_) {
            hold.unlock();
            start_threads(most_threads_);
            hold.lock();
        }
    }
    awaited_.store(no_area);
}

}  // namespace vextrel
