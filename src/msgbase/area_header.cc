#include "msgbase/area_header.h"

#include <cstring>
#include <new>

#include "common/files.h"
#include "msgbase/header_fields.h"
#include "msgbase/header_lock.h"

namespace vextrel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t most_messages = 1000000;

// The value stored little-endian over `width` bytes at `at`, and the store.
std::uint32_t load_le(const unsigned char* at, std::size_t width) {
    std::uint32_t value = 0;
    for (std::size_t i = width; i-- > 0;)
        value = (value << 8) | at[i];
    return value;
}

void store_le(unsigned char* at, std::uint32_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i)
        at[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFFu);
}

void notify_wait(RunFiles& files, bool first) {
    if (files.threads != nullptr)
        files.threads->waiting_on_another_process(first);
}

// Opens the data file `name`, in any letter case, waiting until `deadline`
// while a file server holds it for a client (its first try has already
// asked the client to let go) or no descriptor is free. Meanwhile the area
// publishes the file it waits for, so that later areas of other files need
// not wait for it.
OpenResult open_data_file(DataFile& file, const std::string& name, AreaTurn& turn,
                          RunFiles& files, Clock::time_point deadline) {
    bool published = false;
    bool notified = false;
    return wait_while(
        deadline, [&] { return open_in_any_case(file, name, files.names); },
        [&](OpenResult answer) {
            if (answer != OpenResult::in_use && answer != OpenResult::no_descriptor)
                return false;
            if (!published) {
                // Where the name leads nowhere (it may be stored in another
                // letter case), no file is published: later areas look at
                // the name instead.
                FileIdentity held;
                (void)file.identity_by_name(held);
                turn.has_file(held);
                turn.waits(file.name());
                published = true;
            }
            if (answer == OpenResult::in_use) {
                notify_wait(files, !notified);
                notified = true;
            }
            return true;
        });
}

// What one attempt at the header, from the open to the close, leaves.
struct Attempt {
    enum class Next {
        done,        // `result` is the area's
        start_over,  // its base was replaced by another file: it goes again
        make_way,    // `earlier`, an earlier area of the run, is on its way
                     // to this base and goes first
    };
    Next next = Next::done;
    UpdateResult result = UpdateResult::updated;
    std::uint64_t earlier = FileTurns::none;
};

Attempt done(UpdateResult result) {
    return {Attempt::Next::done, result, FileTurns::none};
}

Attempt start_over() {
    return {Attempt::Next::start_over, UpdateResult::not_locked, FileTurns::none};
}

// The read-modify-write of the header of `file`, its turn taken, under the
// message base's own lock, which the close releases. A header that already
// holds the limits is not written again, so the file keeps its
// modification time.
Attempt rewrite_header(DataFile& file, const AreaSettings& area, AreaTurn& turn,
                       RunFiles& files, Clock::time_point deadline) {
    bool waited = false;
    const LockAttempt lock = lock_header(file, deadline, [&] {
        if (!waited)
            turn.waits(file.name());
        notify_wait(files, !waited);
        waited = true;
    });
    if (waited)
        turn.goes_on();
    switch (lock) {
    case LockAttempt::locked:
    case LockAttempt::unsupported:
        // Nobody can lock on a file system that keeps no locks; the run's
        // own areas of one file still take turns.
        break;
    case LockAttempt::held_elsewhere:  // until the deadline
    case LockAttempt::failed:
        return done(UpdateResult::not_locked);
    }
    // Step 3: under the lock, a pack that renamed its new base over this
    // one is over, and the area goes again in the file that replaced it.
    // Checked before the read, so that later areas that wait for this one
    // to be sure of its file do not wait for a disk as well. With one
    // thread no later area is under way to wait for it, and the check
    // after the write sees the same pack: the call saved is a tenth of a
    // run on one CPU. A later area that a new thread takes meanwhile waits
    // for this one's write instead.
    const bool checked = files.threads != nullptr && files.threads->several_threads();
    if (checked) {
        if (!file.is_still_at_its_name())
            return start_over();
        turn.verified();
    }
    unsigned char header[area_header_size];
    if (!file.read_at_start(header, sizeof header) || !is_message_base_header(header))
        return done(UpdateResult::not_read);
    // Step 4. An earlier area that is still under way may keep this one
    // waiting here with the lock held, but only for the few system calls
    // between its publishing and its next step (or its read and write,
    // where it had its lock while the run had one thread): one on its way
    // to this base soon waits for this lock, and then is made way for, and
    // no earlier area ever waits for a later one. A tosser meanwhile waits
    // for the lock at most as long as those calls take.
    if (const std::uint64_t earlier = turn.earlier_on_its_way(file.identity());
        earlier != FileTurns::none)
        return {Attempt::Next::make_way, UpdateResult::not_locked, earlier};
    unsigned char patched[area_header_size];
    std::memcpy(patched, header, sizeof header);
    patch_area_header(patched, area);
    const bool written = std::memcmp(patched, header, sizeof header) != 0;
    if (written && !file.write_at_start(patched, sizeof patched))
        return done(UpdateResult::not_written);
    // A pack that does not lock, or a file system without locks, may have
    // renamed another base over this one meanwhile: the values went to a
    // file that is gone, and the area goes again.
    if ((written || !checked) && !file.is_still_at_its_name())
        return start_over();
    return done(UpdateResult::updated);
}

}  // namespace

void patch_area_header(unsigned char (&header)[area_header_size], const AreaSettings& area) {
    store_le(header + header_field::skip, area.skip, 4);
    store_le(header + header_field::max, area.max, 4);
    store_le(header + header_field::days, area.days, 2);
}

bool is_message_base_header(const unsigned char (&header)[area_header_size]) {
    using namespace header_field;
    const std::uint32_t length = load_le(header + header_field::length, 2);
    const std::uint32_t messages = load_le(header + header_field::messages, 4);
    // The sum wraps around in 32 bits, as the library's does.
    const std::uint32_t uid_bound = load_le(header + uid, 4) + 1u;
    const std::uint32_t end = load_le(header + end_frame, 4);
    if (length < area_header_size || length >= 1024)
        return false;
    if (messages != load_le(header + highest, 4) || messages > most_messages ||
        messages > uid_bound)
        return false;
    if (end == 0)
        return false;
    for (const std::size_t frame : {begin_frame, last_frame, free_frame, last_free_frame})
        if (load_le(header + frame, 4) > end)
            return false;
    return true;
}

UpdateResult update_area_header(const AreaSettings& area, std::uint64_t position,
                                RunFiles& files) {
    const std::string name = area.path + ".SQD";
    AreaTurn turn(files.turns, position);
    // One deadline for the area's waits for other processes, however often
    // it starts over, since each start over is a pack's doing; the waits for
    // the run's own areas push it back.
    Clock::time_point deadline = Clock::now() + files.lock_wait;
    for (;;) {
        DataFile file;
        switch (open_data_file(file, name, turn, files, deadline)) {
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
            // A limit, never a missing file.
            return UpdateResult::out_of_descriptors;
        }
        turn.has_file(file.identity());
        deadline += turn.take_turn(file.identity(), file.name());
        const Attempt attempt = rewrite_header(file, area, turn, files, deadline);
        switch (attempt.next) {
        case Attempt::Next::done:
            // A close that fails may have lost the block: that is a failed
            // write too.
            if (!file.close() && attempt.result == UpdateResult::updated)
                return UpdateResult::not_written;
            return attempt.result;
        case Attempt::Next::start_over:
            if (Clock::now() >= deadline)
                return UpdateResult::not_locked;
            continue;
        case Attempt::Next::make_way:
            deadline += turn.make_way(file, attempt.earlier);
            continue;
        }
    }
}

}  // namespace vextrel
