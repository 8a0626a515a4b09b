#include "msgbase/area_header.h"

#include <cstring>
#include <new>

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

void tell_of_wait(RunFiles& files, bool first) {
    if (files.threads != nullptr)
        files.threads->waiting_on_another_process(first);
}

// Whether later areas of the run may be under way beside this one, and so
// wait for it to be sure of its file.
bool later_areas_beside(const RunFiles& files) {
    return files.threads != nullptr && files.threads->several_threads();
}

// Whether the calling thread makes the run's updates alone, with no other
// thread to start before it waits for another process.
bool updates_alone(const RunFiles& files) {
    return files.threads != nullptr && files.threads->updates_alone();
}

// Opens the data file `name`, in any letter case, waiting until `deadline`
// while a file server holds it for a client (its first try has already
// asked the client to let go) or no descriptor is free. Meanwhile the area
// says which file it waits for, so that later areas of other files need
// not wait for it.
OpenResult open_data_file(DataFile& file, const std::string& name, std::uint64_t position,
                          RunFiles& files, Clock::time_point deadline) {
    bool said = false;
    bool told = false;
    return wait_while(
        deadline, [&] { return open_in_any_case(file, name, files.names); },
        [&](OpenResult answer) {
            if (answer != OpenResult::in_use && answer != OpenResult::no_descriptor)
                return false;
            if (!said) {
                // Where the name leads nowhere (it may be stored in another
                // letter case), no file is published: later areas look at
                // the name instead.
                FileIdentity held;
                (void)file.identity_by_name(held);
                files.turns.publish(position, held);
                files.turns.waiting(position, file.name());
                said = true;
            }
            if (answer == OpenResult::in_use) {
                tell_of_wait(files, !told);
                told = true;
            }
            return true;
        });
}

// Where an attempt at the header leaves the area.
enum class Next {
    done,        // the result is the area's
    start_over,  // its base was replaced by another file: it goes again
    make_way,    // an earlier area of the run is on its way to this base
};

// The read-modify-write of the header, under the message base's own lock,
// which the close releases. A header that already holds the limits is not
// written again, so the file keeps its modification time.
UpdateResult rewrite_header(DataFile& file, const AreaSettings& area, std::uint64_t position,
                            RunFiles& files, Clock::time_point deadline, bool published,
                            Next& next, std::uint64_t& earlier) {
    next = Next::done;
    bool waited = false;
    const LockAttempt lock = lock_header(file, deadline, [&] {
        if (!waited) {
            // Said before the wait is told of: a thread may start beside
            // this one then.
            if (!published)
                files.turns.publish(position, file.identity());
            files.turns.waiting(position, file.name());
        }
        tell_of_wait(files, !waited);
        waited = true;
    });
    if (waited)
        files.turns.resume(position);
    switch (lock) {
    case LockAttempt::locked:
    case LockAttempt::unsupported:
        // Nobody can lock on a file system that keeps no locks; the run's
        // own areas of one file still take turns.
        break;
    case LockAttempt::held_elsewhere:  // until the deadline
    case LockAttempt::failed:
        return UpdateResult::not_locked;
    }
    // Under the lock, a pack that renamed its new base over this one is
    // over: the area goes again, in the file that replaced it. Checked
    // before the read where later areas may be under way, so that those
    // that wait for this one to be sure of its file do not wait for a disk
    // as well. Alone, the area checks once, at the end: a base replaced
    // meanwhile is then found there, and the area goes again all the same.
    // A thread started meanwhile takes this area for one not yet sure of
    // its file, and its areas wait until this one has finished.
    const bool checked = later_areas_beside(files);
    if (checked) {
        if (!file.is_still_at_its_name()) {
            next = Next::start_over;
            return UpdateResult::not_locked;
        }
        files.turns.verified(position);
    }
    unsigned char header[area_header_size];
    if (!file.read_at_start(header, sizeof header) || !is_message_base_header(header))
        return UpdateResult::not_read;
    earlier = files.turns.clear_earlier(position, file.identity());
    if (earlier != FileTurns::none) {
        next = Next::make_way;
        return UpdateResult::not_locked;
    }
    unsigned char patched[area_header_size];
    std::memcpy(patched, header, sizeof header);
    patch_area_header(patched, area);
    if (std::memcmp(patched, header, sizeof header) == 0) {
        if (!checked && !file.is_still_at_its_name())
            next = Next::start_over;
        return UpdateResult::updated;
    }
    if (!file.write_at_start(patched, sizeof patched))
        return UpdateResult::not_written;
    // A pack that does not lock, or a file system without locks, may have
    // renamed another base over this one meanwhile: the values went to a
    // file that is gone, and the area goes again.
    if (!file.is_still_at_its_name())
        next = Next::start_over;
    return UpdateResult::updated;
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
    for (int start = 0; start < most_starts;) {
        Clock::time_point deadline = Clock::now() + files.lock_wait;
        DataFile file;
        switch (open_data_file(file, name, position, files, deadline)) {
        case OpenResult::opened:
            break;
        case OpenResult::not_found:
            return UpdateResult::not_found;
        case OpenResult::in_use:
            return UpdateResult::not_locked;
        case OpenResult::not_a_file:
            // Nothing is read from or written to anything else.
            return UpdateResult::not_read;
        case OpenResult::no_descriptor:
            // A limit, never a missing file: the run ends as when memory
            // runs out.
            throw std::bad_alloc();
        }
        // An area made alone has no other to tell which file it has until
        // it waits, and a thread may start beside it.
        const bool published = !updates_alone(files);
        if (published)
            files.turns.publish(position, file.identity());
        // The wait for the run's own earlier areas of this file is no wait
        // for another process: it does not count against the deadline.
        deadline += files.turns.take_turn(position, file.identity(), file.name());
        Next next = Next::done;
        std::uint64_t earlier = FileTurns::none;
        UpdateResult result =
            rewrite_header(file, area, position, files, deadline, published, next, earlier);
        switch (next) {
        case Next::done:
            break;
        case Next::start_over:
            (void)file.close();
            ++start;
            continue;
        case Next::make_way:
            // Its lock, and its descriptor, are let go for the earlier area,
            // which goes first. It says it waits before it lets go: no
            // later area may take it for one that holds its file locked.
            files.turns.waiting(position, file.name());
            (void)file.close();
            files.turns.wait_until_finished(earlier);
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
