#include "msgbase/header_lock.h"

namespace vextrel {

HeaderLock lock_header(DataFile& file, std::chrono::steady_clock::time_point deadline) {
    switch (wait_while(LockAttempt::held_elsewhere, deadline,
                       [&file] { return file.try_lock_first_byte(); })) {
    case LockAttempt::locked:
        return HeaderLock::held;
    case LockAttempt::unsupported:
        return HeaderLock::not_supported;
    case LockAttempt::failed:
        return HeaderLock::failed;
    case LockAttempt::held_elsewhere:
        break;
    }
    return HeaderLock::busy;
}

}  // namespace vextrel
