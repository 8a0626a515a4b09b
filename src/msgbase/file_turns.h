// Which data file each area of the run in flight has open. Two area lines
// can lead to one file: the same path twice, another letter case, "./", a
// linked folder or a hard link. The update's threads may reach the two in
// either order, yet the later line must win, as when the areas are updated
// one after the other. So the areas that reach one file take turns, in
// configuration order: each one says which file it has open, and writes
// only after every earlier area has said which file it has, or finished,
// and every earlier one with the same file has finished.
//
// Files are told apart by what the system says they are, and only while
// both areas hold them open (or a file server holds them for a client): an
// inode number or a file index names one file only while something keeps
// it alive. Nothing is kept of an area once it has finished.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/files.h"
#include "common/watched_value.h"

namespace vextrel {

class FileTurns {
  public:
    /// For runs that have at most `areas_in_hand` areas under way or done
    /// and not yet reported at once.
    explicit FileTurns(std::size_t areas_in_hand);

    /// Area `position` (0 for the run's first) has `file` open, or waits
    /// for a file server to let go of it. An area that starts over in
    /// another file says so again.
    void publish(std::uint64_t position, const FileIdentity& file);

    /// Waits until every area before `position` has published its file or
    /// finished, then until each earlier one that has `file` has finished;
    /// returns how long it waited. Those are the run's own areas, which
    /// never wait for this one: the wait always ends.
    [[nodiscard]] std::chrono::steady_clock::duration take_turn(std::uint64_t position,
                                                                const FileIdentity& file);

    /// Area `position` is done with its file, which it has closed, or never
    /// had one. Every area taken by a thread finishes, whatever happened.
    void finish(std::uint64_t position);

  private:
    // The turn of area p lives in slot p modulo the areas in hand. Its
    // stage is p * 3 + 1 once p has published, p * 3 + 2 once it has
    // finished; anything lower is an earlier area's, so p has done neither.
    // A later area's stage in the slot means that p finished long ago.
    struct Turn {
        WatchedValue<std::uint64_t> stage;
        std::atomic<std::uint64_t> volume{0};  // of the published file
        std::atomic<std::uint64_t> file{0};
    };
    static constexpr std::uint64_t published = 1;
    static constexpr std::uint64_t finished = 2;

    Turn& turn(std::uint64_t position) { return turns_[position % areas_in_hand_]; }

    std::size_t areas_in_hand_;
    std::unique_ptr<Turn[]> turns_;  // each field atomic: any thread
    // Every area before this one has finished, so that take_turn() looks
    // no further back. Moved on by the areas that finish.
    std::atomic<std::uint64_t> finished_before_{0};
};

}  // namespace vextrel
