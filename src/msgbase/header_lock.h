// The message-base software serialises every change of an area's header by
// holding an exclusive lock on the first byte of its data file. The header
// update takes the same lock around its read-modify-write, and closing the
// data file releases it, so that a tosser adding a message at the same
// moment never has its counts overwritten.
#pragma once

#include <algorithm>
#include <chrono>

#include "common/files.h"
#include "common/sync.h"

namespace vextrel {

/// How long a run waits for a data file that another process holds: its
/// header lock, or a file server's lease on it.
constexpr std::chrono::milliseconds default_header_lock_wait{5000};

/// The pauses between two tries of a data file that another process holds:
/// the first comes soon, since a file server's client that was asked to let
/// go does so within a millisecond or so, and they grow to the longest.
constexpr unsigned first_retry_pause_ms = 1;
constexpr unsigned retry_pause_ms = 50;

/// Calls `attempt` until `worth_waiting` says no to its answer, or until
/// `deadline`, pausing between tries, and returns its last answer. Both
/// holds on a data file, a file server's and the header lock, are waited
/// for with it, within one deadline, which `worth_waiting` may push back.
template <typename Attempt, typename WorthWaiting>
auto wait_while(const std::chrono::steady_clock::time_point& deadline, Attempt attempt,
                WorthWaiting worth_waiting) {
    for (unsigned pause = first_retry_pause_ms;; pause = std::min(2 * pause, retry_pause_ms)) {
        const auto answer = attempt();
        if (!worth_waiting(answer) || sync::Clock::now() >= deadline)
            return answer;
        sleep_milliseconds(pause);
    }
}

/// Takes the header lock of `file`, retrying while another process holds
/// it, until `deadline`, and returns the last attempt's answer:
/// `held_elsewhere` then means held until the deadline. `on_wait` is
/// called before each pause.
template <typename OnWait>
[[nodiscard]] LockAttempt lock_header(DataFile& file,
                                      std::chrono::steady_clock::time_point deadline,
                                      OnWait on_wait) {
    return wait_while(
        deadline, [&file] { return file.try_lock_first_byte(); },
        [&on_wait](LockAttempt answer) {
            if (answer != LockAttempt::held_elsewhere)
                return false;
            on_wait();
            return true;
        });
}

}  // namespace vextrel
