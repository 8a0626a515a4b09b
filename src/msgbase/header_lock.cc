#include "msgbase/header_lock.h"

namespace vextrel {

HeaderLock lock_header(DataFile& file, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        switch (file.try_lock_first_byte()) {
        case LockAttempt::locked:
            return HeaderLock::held;
        case LockAttempt::unsupported:
            return HeaderLock::not_supported;
        case LockAttempt::failed:
            return HeaderLock::failed;
        case LockAttempt::held_elsewhere:
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return HeaderLock::busy;
        sleep_milliseconds(retry_pause_ms);
    }
}

}  // namespace vextrel
