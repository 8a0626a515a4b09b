/*
 * Retries the lock on a data file's first byte while it is held elsewhere, until a deadline.
 */
#include "msgbase/header_lock.h"

namespace vextrel {

LockAttempt lock_header(DataFile& file, std::chrono::steady_clock::time_point deadline) {
    return wait_while(LockAttempt::held_elsewhere, deadline,
                      [&file] { return file.try_lock_first_byte(); });
}

}  // namespace vextrel
