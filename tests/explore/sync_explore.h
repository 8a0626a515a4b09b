// The synchronisation types of common/sync.h for the explorer's build: each
// operation is a scheduling point of the explorer's scheduler, and the clock
// is its virtual one. Atomics are sequentially consistent whatever order
// the code asks for: the explorer covers interleavings, not the reordering
// of a weak memory model. On a thread the scheduler does not run (a test's
// own), every operation acts at once.
#pragma once

#include <chrono>
#include <condition_variable>  // std::cv_status
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "scheduler.h"

namespace vextrel::sync {

namespace detail {

// Each operation calls this before it touches its state, so other threads may run in between and
// the operation then acts on what they left. The effect that follows has no further point, so it
// counts as one indivisible step.
inline void point(const char* what, const void* object, bool writes) {
    if (explore::Scheduler* scheduler = explore::Scheduler::current())
        scheduler->point(explore::Step{what, {{object, writes}}});
}

inline void point(const explore::Step& step) {
    if (explore::Scheduler* scheduler = explore::Scheduler::current())
        scheduler->point(step);
}

}  // namespace detail

// Time points are those of steady_clock, so a deadline built from now() goes straight into
// condition_variable::wait_until and is compared there with the scheduler's time.
struct Clock {
    using duration = std::chrono::steady_clock::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::steady_clock::time_point;
    static constexpr bool is_steady = true;
    static time_point now() {
        explore::Scheduler* scheduler = explore::Scheduler::current();
        return scheduler != nullptr ? scheduler->now() : std::chrono::steady_clock::now();
    }
};

// The value is a plain T with no protection of its own: it relies on the scheduler letting no
// other simulated thread in between two points.
template <typename T>
class atomic {
   public:
    constexpr atomic() noexcept : value_() {}
    constexpr atomic(T value) noexcept : value_(value) {}  // NOLINT: as std::atomic
    atomic(const atomic&) = delete;
    atomic& operator=(const atomic&) = delete;

    T load(std::memory_order = std::memory_order_seq_cst) const {
        detail::point("load", this, false);
        return value_;
    }
    void store(T value, std::memory_order = std::memory_order_seq_cst) {
        detail::point("store", this, true);
        value_ = value;
    }
    T exchange(T value, std::memory_order = std::memory_order_seq_cst) {
        detail::point("exchange", this, true);
        return std::exchange(value_, value);
    }
    T fetch_add(T step, std::memory_order = std::memory_order_seq_cst) {
        detail::point("fetch_add", this, true);
        const T old = value_;
        // Types narrower than int are added as int, and the cast brings the sum back: for an
        // unsigned 8-bit T, 255 + 1 gives 256 and stores 0.
        value_ = static_cast<T>(value_ + step);
        return old;
    }
    T fetch_sub(T step, std::memory_order = std::memory_order_seq_cst) {
        detail::point("fetch_sub", this, true);
        const T old = value_;
        value_ = static_cast<T>(value_ - step);
        return old;
    }
    bool compare_exchange_strong(T& expected, T desired,
                                 std::memory_order = std::memory_order_seq_cst) {
        // Declared as a write even though it may only read, because the outcome is not known until
        // the step runs.
        detail::point("compare_exchange", this, true);
        if (value_ == expected) {
            value_ = desired;
            return true;
        }
        // As with std::atomic, a failure hands back the value found: with 3 stored, expected 2 and
        // desired 5, the call returns false and sets expected to 3, so a second try stores 5.
        expected = value_;
        return false;
    }
    bool compare_exchange_strong(T& expected, T desired, std::memory_order, std::memory_order) {
        return compare_exchange_strong(expected, desired);
    }
    // Fails only when the values differ, never spuriously.
    bool compare_exchange_weak(T& expected, T desired,
                               std::memory_order = std::memory_order_seq_cst) {
        return compare_exchange_strong(expected, desired);
    }
    bool compare_exchange_weak(T& expected, T desired, std::memory_order, std::memory_order) {
        return compare_exchange_strong(expected, desired);
    }

    /// The value, with no scheduling point: for the explorer's checks.
    T peek() const { return value_; }

   private:
    T value_;
};

class condition_variable;

class mutex {
   public:
    mutex() = default;
    mutex(const mutex&) = delete;
    mutex& operator=(const mutex&) = delete;

    void lock() {
        explore::Step step{"locks a mutex", {{this, true}}};
        // The thread may go on only once the mutex is free. No point lies between this check and
        // setting owner_, so no other thread can take the mutex first. The function captures
        // nothing and finds the mutex through step.context.
        step.ready = [](const void* context, explore::Time) {
            return static_cast<const mutex*>(context)->owner_ < 0;
        };
        step.context = this;
        detail::point(step);
        owner_ = me();
    }
    bool try_lock() {
        // Has no ready condition, unlike lock(): the step can run while the mutex is held, and
        // then the try fails, also for the thread that holds it.
        detail::point(explore::Step{"tries a mutex", {{this, true, false, true}}});
        if (owner_ >= 0)
            return false;
        owner_ = me();
        return true;
    }
    void unlock() {
        detail::point(explore::Step{"unlocks a mutex", {{this, true, true}}});
        owner_ = -1;
    }

   private:
    friend class condition_variable;
    static int me() {
        explore::Scheduler* scheduler = explore::Scheduler::current();
        const int thread = scheduler != nullptr ? scheduler->me() : -1;
        // A thread without a number of its own still needs an owner that is not negative, as a
        // negative owner_ means the mutex is free.
        return thread >= 0 ? thread : explore::most_threads;
    }
    int owner_ = -1;
};

class condition_variable {
   public:
    condition_variable() = default;
    condition_variable(const condition_variable&) = delete;
    condition_variable& operator=(const condition_variable&) = delete;

    void notify_all() {
        detail::point("notifies all", this, true);
        // Flagged waiters leave the list here, and sleep() counts on that. A notification that
        // finds nobody waiting is not remembered.
        for (bool* woken : waiters_)
            *woken = true;
        waiters_.clear();
    }
    // Wakes the waiter that has slept longest. One whose deadline has passed but which has not yet
    // run again is still listed, and then reports a notification, not a timeout.
    void notify_one() {
        detail::point("notifies one", this, true);
        if (!waiters_.empty()) {
            *waiters_.front() = true;
            waiters_.erase(waiters_.begin());
        }
    }

    void wait(std::unique_lock<mutex>& hold) { (void)sleep(hold, explore::Time::max()); }
    template <typename Predicate>
    void wait(std::unique_lock<mutex>& hold, Predicate ready) {
        // Checked again after each wake, since another thread may take the mutex first and undo
        // the condition.
        while (!ready())
            wait(hold);
    }
    template <typename Duration>
    std::cv_status wait_until(
        std::unique_lock<mutex>& hold,
        const std::chrono::time_point<std::chrono::steady_clock, Duration>& until) {
        return sleep(hold, until) ? std::cv_status::no_timeout : std::cv_status::timeout;
    }

   private:
    // Lives in the frame of sleep() for as long as the wait lasts; waiters_ points at its flag.
    struct Waiter {
        bool woken = false;
        const mutex* held;
        explore::Time until;
    };

    // True when notified; false once `until` passed.
    bool sleep(std::unique_lock<mutex>& hold, explore::Time until) {
        mutex& held = *hold.mutex();
        explore::Step gives_up{"waits, letting go of its mutex",
                               {{this, true}, {&held, true, true}}};
        detail::point(gives_up);
        // Letting go of the mutex and joining the list happen with no point between them, so no
        // notification can fall into the gap. owner_ is set directly, so `hold` still counts as
        // owning the mutex, which is true again on return.
        held.owner_ = -1;
        Waiter waiter{false, &held, until};
        waiters_.push_back(&waiter.woken);
        explore::Step woken{"wakes, taking its mutex back", {{this, true}, {&held, true}}};
        woken.ready = [](const void* context, explore::Time now) {
            const Waiter& waiter = *static_cast<const Waiter*>(context);
            // Being notified or late is not enough; the mutex must be free too. With until at 50,
            // a waiter nobody notified becomes ready at 50 if the mutex is free, and sleep()
            // returns false.
            return (waiter.woken || now >= waiter.until) && waiter.held->owner_ < 0;
        };
        woken.context = &waiter;
        woken.wakes_at = until;
        detail::point(woken);
        held.owner_ = mutex::me();
        // After a timeout the flag is still listed and must come off, or a later notification
        // would write into a frame that is gone.
        if (!waiter.woken)
            std::erase(waiters_, &waiter.woken);
        return waiter.woken;
    }

    // Flags of the sleeping threads, in the order they began to wait.
    std::vector<bool*> waiters_;
};

class thread {
   public:
    thread() noexcept = default;
    template <typename Function, typename... Arguments>
    explicit thread(Function&& function, Arguments&&... arguments) {
        // The closure keeps its own copies of the function and arguments, so the caller's may go
        // away. std::function requires them to be copyable, and they are passed as lvalues.
        std::function<void()> body = [function = std::forward<Function>(function),
                                      ... arguments =
                                          std::forward<Arguments>(arguments)]() mutable {
            std::invoke(function, arguments...);
        };
        // Needs a current scheduler, as join() does: neither checks for null.
        record_ = explore::Scheduler::current()->spawn("thread", std::move(body));
    }
    thread(thread&& other) noexcept : record_(std::exchange(other.record_, nullptr)) {}
    // As std::thread: a thread still running may not be dropped.
    thread& operator=(thread&& other) noexcept {
        // A set record_ means not yet joined, even if the function has already returned.
        if (record_ != nullptr)
            std::terminate();
        record_ = std::exchange(other.record_, nullptr);
        return *this;
    }
    thread(const thread&) = delete;
    thread& operator=(const thread&) = delete;
    ~thread() {
        if (record_ != nullptr)
            std::terminate();
    }

    bool joinable() const noexcept { return record_ != nullptr; }
    void join() {
        explore::Scheduler::current()->join(record_);
        record_ = nullptr;
    }

   private:
    // Null when there is nothing to join: default-made, moved from or already joined.
    explore::SimThread* record_ = nullptr;
};

}  // namespace vextrel::sync
