// The message-base software serialises every change of an area's header by
// holding an exclusive lock on the first byte of its data file. The header
// update takes the same lock around its read-modify-write, and closing the
// data file releases it, so that a tosser adding a message at the same
// moment never has its counts overwritten.
#pragma once

#include <chrono>

#include "common/files.h"

namespace vextrel {

/// How long a run waits for a lock held by another process.
constexpr std::chrono::milliseconds default_header_lock_wait{5000};

enum class HeaderLock { held, not_supported, busy };

/// Takes the header lock of `file`, retrying while another process holds
/// it, for up to `wait`. A file system that keeps no locks gives
/// not_supported: the update then goes on unlocked.
HeaderLock lock_header(DataFile& file, std::chrono::milliseconds wait);

}  // namespace vextrel
