// Which data file each area of the run in flight has open. Two area lines
// can lead to one file: the same path twice, another letter case, "./", a
// linked folder or a hard link. The update's threads may reach the two in
// either order, yet the later line must win, as when the areas are updated
// one after the other. So the areas that reach one base write it in
// configuration order:
//
// - Each area says which file it has open (publish), and before it takes
//   the header lock waits until every earlier area has said which file it
//   has, and every earlier one with the same file has finished (take_turn):
//   the run's own areas never wait for each other's header locks.
// - A pack may replace a base while an area waits (a new file is renamed
//   over the old one), so that an earlier area holds a file that is gone
//   and will start over in the file a later area has. So before it writes,
//   an area checks under its lock that its name still leads to its file
//   (verified), and then that no earlier area still in flight may be on its
//   way to the same base (clear_earlier): one that has verified another
//   file, or waits and whose name leads to another file, is not. An area
//   that runs alone may leave out the check before it writes, and check
//   after: a later area started meanwhile waits until it has finished.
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
#include <mutex>
#include <string>

#include "common/files.h"
#include "common/watched_value.h"

namespace vextrel {

class FileTurns {
  public:
    /// For runs that have at most `areas_in_hand` areas under way or done
    /// and not yet reported at once.
    explicit FileTurns(std::size_t areas_in_hand);

    /// Area `position` (0 for the run's first) has `file` open, or waits
    /// for a file server to let go of it, and is under way. An area that
    /// starts over in another file says so again.
    void publish(std::uint64_t position, const FileIdentity& file);

    /// Area `position` waits (for another process, or for an earlier area
    /// of the run) with the data file it opened by `name`; resume() once it
    /// goes on. Throws std::bad_alloc when memory runs out.
    void waiting(std::uint64_t position, const std::string& name);
    void resume(std::uint64_t position);

    /// Waits until every area before `position` has published its file or
    /// finished, then until each earlier one that has `file` has finished;
    /// returns how long it waited. Those are the run's own areas, which
    /// never wait for this one: the wait always ends. Meanwhile the area
    /// counts as waiting with `name`.
    [[nodiscard]] std::chrono::steady_clock::duration take_turn(std::uint64_t position,
                                                                const FileIdentity& file,
                                                                const std::string& name);

    /// Area `position` holds the header lock of `file` and has found that
    /// its name still leads to it.
    void verified(std::uint64_t position);

    /// Before area `position`, verified on `file`, writes: waits until no
    /// earlier area still in flight may be on its way to the same base.
    /// Returns the position of an earlier area that is, or `none`: the
    /// area must then let go of its file, wait_until_finished() for that
    /// one, and start over.
    static constexpr std::uint64_t none = ~std::uint64_t{0};
    [[nodiscard]] std::uint64_t clear_earlier(std::uint64_t position, const FileIdentity& file);

    /// Waits until area `position` has finished.
    void wait_until_finished(std::uint64_t position);

    /// Area `position` is done with its file, which it has closed, or never
    /// had one. Every area taken by a thread finishes, whatever happened.
    void finish(std::uint64_t position);

    /// As finish(), for an area made while no other was under way or could
    /// start, and that never published: no other area looks at its turn.
    void finish_alone(std::uint64_t position) { finished_before_.store(position + 1); }

  private:
    // The turn of area p lives in slot p modulo the areas in hand. Its
    // stage is p * stages plus one of the stages below once p has
    // published; anything lower is an earlier area's, so p has not. A
    // later area's stage in the slot means that p finished long ago.
    enum Stage : std::uint64_t { under_way = 1, waits = 2, verified_file = 3, finished = 4 };
    static constexpr std::uint64_t stages = 5;

    // An area waited for is mostly a few system calls from moving on: a
    // sleep and a wake-up would take many times longer.
    static constexpr std::chrono::microseconds spin{20};

    struct Turn {
        WatchedValue<std::uint64_t> stage{0, spin};
        std::atomic<std::uint64_t> volume{0};  // of the published file
        std::atomic<std::uint64_t> file{0};
        std::mutex name_mutex;
        std::string name;  // guarded by name_mutex: the file's, while it waits
    };

    Turn& turn(std::uint64_t position) {
        return turns_[static_cast<std::size_t>(position % areas_in_hand_)];
    }
    std::uint64_t earliest_unfinished(std::uint64_t position) const;
    void set_stage(std::uint64_t position, Stage stage);
    static FileIdentity published_file(const Turn& turn);
    // Whether the name that `turn`'s area waits with leads to `file`, or
    // to nothing as written.
    bool name_may_lead_to(Turn& turn, const FileIdentity& file);

    std::size_t areas_in_hand_;
    std::unique_ptr<Turn[]> turns_;
    // Every area before this one has finished, so that a look back goes no
    // further. Moved on by the areas that finish.
    std::atomic<std::uint64_t> finished_before_{0};
};

}  // namespace vextrel
