// The message-base software serialises every change of an area's header by
// holding an exclusive lock on the first byte of its data file. The header
// update takes the same lock around its read-modify-write, so that a tosser
// adding a message at the same moment never has its counts overwritten.
#pragma once

#include <chrono>

#include "msgbase/data_file.h"

namespace vextrel {

enum class HeaderLock { held, not_supported, busy };

/// How long a lock held by another process is waited for. Used by tests to
/// shorten the wait.
extern std::chrono::milliseconds header_lock_wait;

/// Takes the header lock of `file`, retrying while another process holds
/// it, for up to header_lock_wait. A file system that keeps no locks gives
/// not_supported: the update then goes on unlocked.
HeaderLock lock_header(DataFile& file);

/// Releases a lock that lock_header returned as held.
void unlock_header(DataFile& file);

}  // namespace vextrel
