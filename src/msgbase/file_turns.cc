#include "msgbase/file_turns.h"

#include "common/folded_names.h"

namespace vextrel {

using Clock = sync::Clock;

FileTurns::FileTurns(std::size_t areas_in_hand)
    : areas_in_hand_(areas_in_hand), turns_(std::make_unique<Turn[]>(areas_in_hand)) {}

FileIdentity FileTurns::published_file(const Turn& turn) {
    // A file published again as the area starts over in a new base may be
    // read half old, half new: that costs at most a needless wait or start.
    return {turn.volume.load(std::memory_order_relaxed), turn.file.load(std::memory_order_relaxed)};
}

std::uint64_t FileTurns::earliest_unfinished(std::uint64_t position) const {
    const std::uint64_t earliest = finished_before_.load();
    if (position >= areas_in_hand_ && earliest < position - areas_in_hand_ + 1)
        return position - areas_in_hand_ + 1;
    return earliest;
}

void FileTurns::publish(std::uint64_t position, const FileIdentity& file) {
    Turn& own = turn(position);
    own.volume.store(file.volume, std::memory_order_relaxed);
    own.file.store(file.file, std::memory_order_relaxed);
    set_stage(position, under_way);
}

void FileTurns::waiting(std::uint64_t position, const std::string& name) {
    publish_name(position, name, waits, 0);
}

void FileTurns::verified(std::uint64_t position, const std::string& name, bool through_a_link) {
    publish_name(position, name, verified_file, through_a_link ? 0 : entry_key(name));
}

void FileTurns::publish_name(std::uint64_t position, const std::string& name, Stage stage,
                             std::uint64_t entry) {
    Turn& own = turn(position);
    {
        const std::lock_guard<sync::mutex> hold(own.name_mutex);
        own.name = name;
    }
    own.entry.store(entry, std::memory_order_relaxed);
    set_stage(position, stage);
}

void FileTurns::finish(std::uint64_t position) {
    // A long name gives its memory back, so that the ring does not keep one
    // in every turn until a later area takes the slot. The area alone
    // writes its name, and it is still its own until it has finished, so
    // the look at its capacity goes beside readers only, without the mutex.
    Turn& own = turn(position);
    if (own.name.capacity() > kept_name_capacity) {
        const std::lock_guard<sync::mutex> hold(own.name_mutex);
        std::string().swap(own.name);
    }
    set_stage(position, finished);
    // Of two areas that finish side by side, the later one to look sees the
    // other finished: each stores its stage before it looks.
    std::uint64_t earliest = finished_before_.load();
    while (turn(earliest).stage.load() >= earliest * stages + finished) {
        if (finished_before_.compare_exchange_weak(earliest, earliest + 1))
            ++earliest;
    }
}

void FileTurns::wait_until_finished(std::uint64_t position) {
    Turn& other = turn(position);
    for (std::uint64_t stage = other.stage.load(); stage < position * stages + finished;)
        stage = other.stage.wait_while(stage);
}

Clock::duration FileTurns::take_turn(std::uint64_t position, const FileIdentity& file,
                                     const std::string& name) {
    Clock::time_point started{};
    for (std::uint64_t earlier = earliest_unfinished(position); earlier < position; ++earlier) {
        Turn& other = turn(earlier);
        std::uint64_t stage = other.stage.load();
        while (stage < earlier * stages + under_way)
            stage = other.stage.wait_while(stage);
        if (stage >= earlier * stages + finished || published_file(other) != file)
            continue;
        if (started == Clock::time_point{}) {
            started = Clock::now();
            waiting(position, name);
        }
        wait_until_finished(earlier);
    }
    if (started == Clock::time_point{})
        return Clock::duration::zero();
    resume(position);
    return Clock::now() - started;
}

bool FileTurns::name_may_lead_to(Turn& other, const FileIdentity& file) {
    std::string name;
    {
        const std::lock_guard<sync::mutex> hold(other.name_mutex);
        name = other.name;
    }
    // A name that leads nowhere may be stored in another letter case that
    // the area has not found yet (its folder could not be listed for want
    // of a descriptor): it may be this file.
    FileIdentity now;
    return !identity_of_name(name, now) || now == file;
}

std::uint64_t FileTurns::clear_earlier(std::uint64_t position, const FileIdentity& file,
                                       const std::string& name, bool through_a_link) {
    const std::uint64_t own_entry = through_a_link ? 0 : entry_key(name);
    for (std::uint64_t earlier = earliest_unfinished(position); earlier < position; ++earlier) {
        Turn& other = turn(earlier);
        for (std::uint64_t stage = other.stage.load();; stage = other.stage.wait_while(stage)) {
            if (stage < earlier * stages + under_way)
                continue;  // not yet published: it is opening its file
            if (stage >= earlier * stages + finished)
                break;
            // It came to this same file after this area took its turn.
            if (published_file(other) == file)
                return earlier;
            // Verified under its lock on another file, or waiting: on its
            // way here only where its name now leads here.
            if (stage == earlier * stages + verified_file || stage == earlier * stages + waits) {
                // Most areas in flight are verified on bases of their own:
                // told apart by the entries their names lead to, without a
                // call to the system or a wait for the other's mutex. Names
                // of two entries lead to one file only by a hard link, which
                // a pack's new base, made under a name of its own and renamed
                // over the old one, does not have. One that waits publishes
                // no entry.
                const std::uint64_t entry = other.entry.load(std::memory_order_relaxed);
                if (own_entry != 0 && entry != 0 && entry != own_entry)
                    break;
                if (name_may_lead_to(other, file))
                    return earlier;
                break;
            }
            // Under way, and soon verified, waiting or finished.
        }
    }
    return none;
}

}  // namespace vextrel
