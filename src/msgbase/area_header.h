// The area header update: writes one area's three limits into the fixed
// 256-byte header at the start of its Squish data file, in place, and tells
// the driver how it went.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "common/folded_names.h"
#include "config/area_settings.h"
#include "msgbase/header_lock.h"
#include "msgbase/file_turns.h"

namespace vextrel {

constexpr std::size_t area_header_size = 256;

/// Stores the area's skip, max and days fields into `header`; its other
/// 246 bytes are left as they are.
void patch_area_header(unsigned char (&header)[area_header_size], const AreaSettings& area);

/// True when `header` passes the check that the message-base library makes
/// before it opens a base: its length, message counts and frame offsets
/// are those of a real base. No tosser opens a base whose header fails it,
/// so the update writes none: such a file is not a message base.
bool is_message_base_header(const unsigned char (&header)[area_header_size]);

enum class UpdateResult {
    updated,      // the header holds the area's limits
    not_found,    // the data file did not open for reading and writing
    not_read,     // not a regular file, its first 256 bytes could not be read,
                  // or they are no message base's header; nothing was written
    not_written,  // the header may not have reached the file
    not_locked,   // another process held the file or its header lock past
                  // `lock_wait` in all, the lock could not be taken, or the
                  // base kept being replaced; nothing was written to the base
    out_of_descriptors,  // no file descriptor came free within `lock_wait`:
                         // nothing was written, and the run ends as when
                         // memory runs out
};

/// The threads that make the updates, as the updates see them: notified
/// when an update waits for other processes, so that they can decide
/// whether more of them would help.
class UpdateThreads {
  public:
    /// An update is about to pause before it tries a data file again that
    /// another process holds: its header lock, or a file server's hold.
    /// `first` for the first pause of a wait.
    virtual void waiting_on_another_process(bool first) = 0;
    /// Whether more than one thread makes updates, so that another area
    /// may be under way beside this one.
    virtual bool several_threads() const = 0;

  protected:
    ~UpdateThreads() = default;
};

/// What the area updates of one run share, whichever threads make them.
struct RunFiles {
    NameLookup names;  // the folders looked into for names in another case
    FileTurns turns;  // which file each area in flight has
    UpdateThreads* threads = nullptr;  // the threads that make the updates, if several may
    // How long an area waits for other processes: a file server's hold on
    // its data file and the message base's header lock, both together.
    std::chrono::milliseconds lock_wait = default_header_lock_wait;
};

/// Rewrites the header of the area's data file, its path with ".SQD",
/// found through `files.names` when it is stored in another letter case.
/// `position` is the area's place in the configuration, 0 for the first
/// selected one. Areas that reach one file write it in their order in the
/// configuration, so the later line wins: the earlier ones still in flight
/// go first (`files.turns`), and the area's turn is finished when this
/// returns or throws. A header that already holds the limits is left
/// unwritten, and counts as updated. A base replaced by another file during
/// the update (a pack renames its new base over the old one) is updated
/// again, in the file that replaced it. The area waits for other processes
/// `files.lock_wait` in all, however often it starts over. Safe to call
/// from several threads at once. Throws std::bad_alloc when memory runs out.
[[nodiscard]] UpdateResult update_area_header(const AreaSettings& area, std::uint64_t position,
                                              RunFiles& files);

}  // namespace vextrel
