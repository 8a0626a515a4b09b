#include "msgbase/header_lock.h"

namespace vextrel {
namespace {

constexpr unsigned retry_pause_ms = 50;

}  // namespace

HeaderLock lock_header(DataFile& file, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        switch (file.try_lock_first_byte()) {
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

}  // namespace vextrel
