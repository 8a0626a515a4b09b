// The message-base software serialises every change of an area's header by
// holding an exclusive lock on the first byte of its data file. The header
// update takes the same lock around its read-modify-write, and closing the
// data file releases it, so that a tosser adding a message at the same
// moment never has its counts overwritten.
#pragma once

#include <chrono>

#include "common/files.h"

namespace vextrel {

/// How long a run waits for a data file that another process holds: its
/// header lock, or a file server's lease on it.
constexpr std::chrono::milliseconds default_header_lock_wait{5000};

/// The pause between two tries of a data file that another process holds.
constexpr unsigned retry_pause_ms = 50;

/// Calls `attempt` until it answers anything but `held_elsewhere`, or until
/// `deadline`, pausing between tries, and returns its last answer. Both
/// holds on a data file, a file server's and the header lock, are waited
/// for with it, within one deadline.
template <typename Answer, typename Attempt>
Answer wait_while(Answer held_elsewhere, std::chrono::steady_clock::time_point deadline,
                  Attempt attempt) {
    for (;;) {
        const Answer answer = attempt();
        if (answer != held_elsewhere || std::chrono::steady_clock::now() >= deadline)
            return answer;
        sleep_milliseconds(retry_pause_ms);
    }
}

/// Takes the header lock of `file`, retrying while another process holds
/// it, until `deadline`, and returns the last attempt's answer:
/// `held_elsewhere` then means held until the deadline.
[[nodiscard]] LockAttempt lock_header(DataFile& file,
                                      std::chrono::steady_clock::time_point deadline);

}  // namespace vextrel
