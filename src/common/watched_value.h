// A number that threads wait on until it moves. std::atomic's own wait
// would say it in one call, but the C++ library of the Windows builds (GCC
// 12's libstdc++ without futexes) looks at the value and then sleeps on a
// condition variable that its notify signals without the mutex, and so can
// sleep through the one notification it waits for. This one holds the
// mutex across the look and the sleep, and takes it before it notifies.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "common/sync.h"

namespace vextrel {

template <typename T>
class WatchedValue {
  public:
    /// A waiter looks again for `spin` before it sleeps: worth it where the
    /// value mostly moves within microseconds, on another CPU.
    explicit WatchedValue(T value = T{}, std::chrono::microseconds spin = {})
        : value_(value), spin_(spin) {}
    WatchedValue(const WatchedValue&) = delete;
    WatchedValue& operator=(const WatchedValue&) = delete;

    T load() const { return value_.load(); }

    /// Sets the value and wakes every thread that waits for it to move.
    void store(T value) {
        // An exchange, not a store, as in wake_waiters(), so that no
        // emulator takes the store and the look at the waiters apart.
        (void)value_.exchange(value);
        wake_waiters();
    }

    /// Adds `step` and wakes every thread that waits for the value to move.
    void add(T step) {
        value_.fetch_add(step);
        wake_waiters();
    }

    /// Waits while the value is `seen`; returns the value it moved to.
    T wait_while(T seen) { return wait_while(seen, std::chrono::steady_clock::time_point::max()); }

    /// As wait_while(seen), until `until` at the latest: then returns the
    /// value as it is, which may be `seen`.
    T wait_while(T seen, std::chrono::steady_clock::time_point until) {
        const auto look_until = sync::Clock::now() + spin_;
        do {
            const T now = value_.load();
            if (now != seen)
                return now;
        } while (sync::Clock::now() < look_until);
        std::unique_lock<sync::mutex> hold(mutex_);
        // Counted before the look: a store either is seen by the look, or
        // sees the count and wakes this thread.
        waiters_.fetch_add(1);
        T now;
        while ((now = value_.load()) == seen) {
            if (until == std::chrono::steady_clock::time_point::max())
                moved_.wait(hold);
            else if (moved_.wait_until(hold, until) == std::cv_status::timeout)
                break;
        }
        waiters_.fetch_sub(1);
        return value_.load();
    }

  private:
    void wake_waiters() {
        // Most values are waited for by none: those cost no system call.
        // A read-modify-write, not a load: a load may be taken before the
        // store of the value it follows where the order rests on the
        // language's rules alone, as under qemu's aarch64 emulation on x86,
        // where a waiter then slept through its wake-up.
        if (waiters_.fetch_add(0) == 0)
            return;
        { const std::lock_guard<sync::mutex> hold(mutex_); }
        moved_.notify_all();
    }

    sync::atomic<T> value_;
    const std::chrono::microseconds spin_;
    sync::atomic<std::uint32_t> waiters_{0};  // threads in wait_while()
    sync::mutex mutex_;                       // held across a waiter's look and sleep
    sync::condition_variable moved_;
};

}  // namespace vextrel
