#include "msgbase/area_header.h"

#include <cstring>
#include <mutex>

#include "common/files.h"
#include "msgbase/header_lock.h"

namespace vextrel {
namespace {

using Clock = std::chrono::steady_clock;

// The fields of the header that the message-base library checks.
constexpr std::size_t length_offset = 0;     // 2 bytes
constexpr std::size_t messages_offset = 4;   // 4 bytes each from here on
constexpr std::size_t highest_offset = 8;
constexpr std::size_t uid_offset = 20;
constexpr std::size_t frame_offsets[] = {104, 108, 112, 116};  // first, last, free, last free
constexpr std::size_t end_frame_offset = 120;

constexpr std::uint32_t most_messages = 1000000;

// How often an area is started over when its base was replaced during the
// update, before it is given up as busy.
constexpr int most_starts = 4;

std::uint32_t load_le16(const unsigned char* at) {
    return static_cast<std::uint32_t>(at[0] | (at[1] << 8));
}

std::uint32_t load_le32(const unsigned char* at) {
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
           (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

void store_le16(unsigned char* at, std::uint16_t value) {
    at[0] = static_cast<unsigned char>(value & 0xFFu);
    at[1] = static_cast<unsigned char>(value >> 8);
}

void store_le32(unsigned char* at, std::uint32_t value) {
    at[0] = static_cast<unsigned char>(value & 0xFFu);
    at[1] = static_cast<unsigned char>((value >> 8) & 0xFFu);
    at[2] = static_cast<unsigned char>((value >> 16) & 0xFFu);
    at[3] = static_cast<unsigned char>(value >> 24);
}

// Opens the data file `name`, in any letter case, waiting until `deadline`
// while a file server holds it for a client: its first try has already
// asked the client to let go.
OpenResult open_data_file(DataFile& file, const std::string& name, NameLookup& names,
                          Clock::time_point deadline) {
    return wait_while(OpenResult::in_use, deadline,
                      [&] { return open_in_any_case(file, name, names); });
}

// Writes the patched header unless a later area has set this file already,
// keeping the file's record of who set it last.
UpdateResult write_unless_set_later(DataFile& file, const unsigned char (&header)[area_header_size],
                                    const unsigned char (&patched)[area_header_size],
                                    std::uint64_t position, WrittenFiles& written) {
    std::uint64_t previous = 0;
    if (!written.claim(file.identity(), position, previous))
        return UpdateResult::updated;
    if (std::memcmp(patched, header, sizeof header) == 0)
        return UpdateResult::updated;
    if (file.write_at_start(patched, sizeof patched))
        return UpdateResult::updated;
    written.withdraw(file.identity(), position, previous);
    return UpdateResult::not_written;
}

// The read-modify-write of the header, under the message base's own lock,
// which the close releases. A header that already holds the limits is not
// written again, so the file keeps its modification time.
UpdateResult rewrite_header(DataFile& file, const AreaSettings& area, std::uint64_t position,
                            RunFiles& files, Clock::time_point deadline) {
    std::unique_lock<std::mutex> no_lock_kept(files.written.unlocked_files(), std::defer_lock);
    switch (lock_header(file, deadline)) {
    case LockAttempt::locked:
        break;
    case LockAttempt::unsupported:
        // Nothing keeps two of the run's own updates of one file apart but this.
        no_lock_kept.lock();
        break;
    case LockAttempt::held_elsewhere:  // until the deadline
    case LockAttempt::failed:
        return UpdateResult::not_locked;
    }
    unsigned char header[area_header_size];
    if (!file.read_at_start(header, sizeof header) || !is_message_base_header(header))
        return UpdateResult::not_read;
    unsigned char patched[area_header_size];
    std::memcpy(patched, header, sizeof header);
    patch_area_header(patched, area);
    return write_unless_set_later(file, header, patched, position, files.written);
}

}  // namespace

void patch_area_header(unsigned char (&header)[area_header_size], const AreaSettings& area) {
    store_le32(header + skip_offset, area.skip);
    store_le32(header + max_offset, area.max);
    store_le16(header + days_offset, area.days);
}

bool is_message_base_header(const unsigned char (&header)[area_header_size]) {
    const std::uint32_t length = load_le16(header + length_offset);
    const std::uint32_t messages = load_le32(header + messages_offset);
    // The sum wraps around in 32 bits, as the library's does.
    const std::uint32_t uid_bound = load_le32(header + uid_offset) + 1u;
    const std::uint32_t end_frame = load_le32(header + end_frame_offset);
    if (length < area_header_size || length >= 1024)
        return false;
    if (messages != load_le32(header + highest_offset) || messages > most_messages ||
        messages > uid_bound)
        return false;
    if (end_frame == 0)
        return false;
    for (const std::size_t offset : frame_offsets)
        if (load_le32(header + offset) > end_frame)
            return false;
    return true;
}

UpdateResult update_area_header(const AreaSettings& area, std::uint64_t position,
                                RunFiles& files) {
    const std::string name = area.path + ".SQD";
    for (int start = 0; start < most_starts; ++start) {
        const Clock::time_point deadline = Clock::now() + files.lock_wait;
        DataFile file;
        switch (open_data_file(file, name, files.names, deadline)) {
        case OpenResult::opened:
            break;
        case OpenResult::not_found:
            return UpdateResult::not_found;
        case OpenResult::in_use:
        case OpenResult::no_descriptor:
            return UpdateResult::not_locked;
        case OpenResult::not_a_file:
            // Nothing is read from or written to anything else.
            return UpdateResult::not_read;
        }
        UpdateResult result = rewrite_header(file, area, position, files, deadline);
        // Checked while the lock is still held, so that a pack that renames
        // under the lock is seen too. The write went to a file that is gone:
        // the area starts over with the one that replaced it.
        if (result == UpdateResult::updated && !file.is_still_at_its_name()) {
            (void)file.close();
            continue;
        }
        // A close that fails may have lost the block: that is a failed write too.
        if (!file.close() && result == UpdateResult::updated)
            result = UpdateResult::not_written;
        return result;
    }
    return UpdateResult::not_locked;
}

}  // namespace vextrel
