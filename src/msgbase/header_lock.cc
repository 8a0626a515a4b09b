#include "msgbase/header_lock.h"

namespace vextrel {

std::chrono::milliseconds header_lock_wait{5000};

namespace {

constexpr unsigned retry_pause_ms = 50;

}  // namespace

HeaderLock lock_header(DataFile& file) {
    const auto deadline = std::chrono::steady_clock::now() + header_lock_wait;
    for (;;) {
        switch (try_lock_first_byte(file)) {
        case LockAttempt::locked:
            return HeaderLock::held;
        case LockAttempt::unsupported:
            return HeaderLock::not_supported;
        case LockAttempt::held_elsewhere:
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return HeaderLock::busy;
        sleep_milliseconds(retry_pause_ms);
    }
}

void unlock_header(DataFile& file) {
    unlock_first_byte(file);
}

}  // namespace vextrel
