// Which data file each area of the run in flight has open. Two area lines
// can lead to one file: the same path twice, another letter case, "./", a
// linked folder or a hard link. The update's threads may reach the two in
// either order, yet the later line must win, as when the areas are updated
// one after the other. So the areas that reach one base write it in
// configuration order. The rule, which each area follows through its
// AreaTurn:
//
// 1. Publish its file: once it has its data file open (or waits for a file
//    server to let go of it), the area publishes the file's identity.
// 2. Wait for its turn: before it takes the header lock, or waits for a
//    file server to let go of the file, it waits until every earlier area
//    has published its file, and every earlier one with the same file has
//    finished. The run's own areas never wait for each other's header
//    locks.
// 3. Be sure of its file: a pack may replace a base while an area waits (a
//    new file renamed over the old one), so that an earlier area holds a
//    file that is gone and will start over in the file a later area has.
//    Under its lock, the area checks that its name still leads to its file
//    and publishes that it has (verified), with the name. An area that no
//    other thread can be beside leaves this to the check after its write;
//    one that does not publish it is waited for in step 4 until it goes on.
// 4. Make way: before it writes, it waits until no earlier area still in
//    flight may be on its way to the same base. One that has verified
//    another file, or waits, is not, as long as its name leads to another
//    file: a pack that takes no lock may rename a new base over a verified
//    one's at any time, and that area then starts over in the new base.
//    One that is, the area makes way for: it lets go of its file, waits
//    until that one has finished, and starts over.
// 5. Finish: the area is done with its file, which it has closed, or never
//    had one. Every area taken by a thread finishes, whatever happened.
//
// While it waits (for another process, or for an earlier area of the run)
// and once it has verified its file, an area also publishes the name it
// opened its file by, for step 4.
//
// Files are told apart by what the system says they are, and only while
// both areas are in flight. An inode number or a file index names one file
// only while something keeps it alive, and a published file may no longer
// be held: an area whose open waits for a file server or a descriptor
// publishes what its name leads to, and one that makes way, starts over
// or is done has closed its file before it publishes again or finishes.
// Two files that match by chance only make the later area wait for the
// earlier one, or make way for it, and no area ever waits for a later one.
// One that no longer matches is never taken for another file: step 4 looks
// at where the name of each earlier area that waits or has verified leads,
// and waits for the others. A finished area's file is never looked at, and
// its name, if long, gives its memory back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/files.h"
#include "common/sync.h"
#include "common/watched_value.h"

namespace vextrel {

/// How many areas a run has in hand at most: under way, or done and not
/// yet reported. The pool's window and the ring of turns below are both of
/// this size, so that no two areas in hand ever share a turn.
constexpr std::size_t window_areas = 1024;

class FileTurns {
  public:
    /// For runs that have at most window_areas areas in hand at once.
    FileTurns() : FileTurns(window_areas) {}
    /// For at most `areas_in_hand`. Used by tests.
    explicit FileTurns(std::size_t areas_in_hand);

    /// Area `position` (0 for the run's first) has `file` open, or waits
    /// for a file server to let go of it, and is under way. An area that
    /// starts over in another file publishes again.
    void publish(std::uint64_t position, const FileIdentity& file);

    /// Area `position` waits (for another process, or for an earlier area
    /// of the run) with the data file it opened by `name`; resume() once it
    /// goes on. Throws std::bad_alloc when memory runs out.
    void waiting(std::uint64_t position, const std::string& name);
    void resume(std::uint64_t position) { set_stage(position, under_way); }

    /// Waits until every area before `position` has published its file or
    /// finished, then until each earlier one that has `file` has finished;
    /// returns how long it waited. Those are the run's own areas, which
    /// never wait for this one: the wait always ends. Meanwhile the area
    /// counts as waiting with `name`.
    [[nodiscard]] std::chrono::steady_clock::duration take_turn(std::uint64_t position,
                                                                const FileIdentity& file,
                                                                const std::string& name);

    /// Area `position` holds the header lock of its file and has found
    /// that `name`, which it opened the file by, still leads to it, and
    /// whether `name` ends in a symbolic link. Throws std::bad_alloc when
    /// memory runs out.
    void verified(std::uint64_t position, const std::string& name, bool through_a_link);

    /// Before area `position`, verified on `file`, which it opened by
    /// `name` (`through_a_link` as for verified()), writes: waits until no
    /// earlier area still in flight may be on its way to the same base.
    /// Returns the position of an earlier area that is, or `none`: the
    /// area must then let go of its file, wait_until_finished() for that
    /// one, and start over.
    static constexpr std::uint64_t none = ~std::uint64_t{0};
    [[nodiscard]] std::uint64_t clear_earlier(std::uint64_t position, const FileIdentity& file,
                                              const std::string& name, bool through_a_link);

    /// Waits until area `position` has finished.
    void wait_until_finished(std::uint64_t position);

    /// Area `position` is done with its file, which it has closed, or never
    /// had one. Every area taken by a thread finishes, whatever happened.
    void finish(std::uint64_t position);

    /// Whether area `position` has published that it waits. Used by tests.
    bool is_waiting(std::uint64_t position) {
        return turn(position).stage.load() == position * stages + waits;
    }
    /// Whether area `position` has finished, and no later area has taken
    /// its turn's place. Used by tests.
    bool has_finished(std::uint64_t position) {
        return turn(position).stage.load() == position * stages + finished;
    }

    /// The bytes that the name last published in area `position`'s turn
    /// holds. Used by tests.
    std::size_t name_capacity(std::uint64_t position) {
        Turn& own = turn(position);
        const std::lock_guard<sync::mutex> hold(own.name_mutex);
        return own.name.capacity();
    }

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

    // A name that holds more than this gives its memory back once its area
    // finishes, as a long path does once its area is reported.
    static constexpr std::size_t kept_name_capacity = 4096;

    struct Turn {
        WatchedValue<std::uint64_t> stage{0, spin};
        sync::atomic<std::uint64_t> volume{0};  // of the published file
        sync::atomic<std::uint64_t> file{0};
        sync::mutex name_mutex;
        std::string name;  // guarded by name_mutex: the file's, while it waits or has verified
        // entry_key() of the name, once it has verified by a name that ends
        // in no symbolic link; else 0, for any entry. Read without the mutex.
        sync::atomic<std::uint64_t> entry{0};
    };

    Turn& turn(std::uint64_t position) {
        return turns_[static_cast<std::size_t>(position % areas_in_hand_)];
    }
    std::uint64_t earliest_unfinished(std::uint64_t position) const;
    void set_stage(std::uint64_t position, Stage stage) {
        turn(position).stage.store(position * stages + stage);
    }
    void publish_name(std::uint64_t position, const std::string& name, Stage stage,
                      std::uint64_t entry);
    static FileIdentity published_file(const Turn& turn);
    // Whether the name that `turn`'s area waits or has verified with leads
    // to `file`, or to nothing as written.
    bool name_may_lead_to(Turn& turn, const FileIdentity& file);

    std::size_t areas_in_hand_;
    std::unique_ptr<Turn[]> turns_;
    // Every area before this one has finished, so that a look back goes no
    // further. Moved on by the areas that finish.
    sync::atomic<std::uint64_t> finished_before_{0};
};

/// One area's place among the run's areas, from the moment its update
/// starts until it is done: each step of the rule above is a call, and the
/// destructor finishes the area (step 5) on every way out.
class AreaTurn {
  public:
    using Duration = std::chrono::steady_clock::duration;

    AreaTurn(FileTurns& turns, std::uint64_t position) : turns_(turns), position_(position) {}
    ~AreaTurn() { turns_.finish(position_); }
    AreaTurn(const AreaTurn&) = delete;
    AreaTurn& operator=(const AreaTurn&) = delete;

    /// Step 1: the area has `file` open, or waits for a file server to let
    /// go of it; published again when it starts over in another file.
    void has_file(const FileIdentity& file) { turns_.publish(position_, file); }

    /// The area waits, for another process or an earlier area, with the
    /// file it opened by `name`; goes_on() once it no longer does.
    void waits(const std::string& name) { turns_.waiting(position_, name); }
    void goes_on() { turns_.resume(position_); }

    /// Step 2: returns the time spent waiting for earlier areas, which is
    /// the run's own and counts against no deadline.
    [[nodiscard]] Duration take_turn(const FileIdentity& file, const std::string& name) {
        return turns_.take_turn(position_, file, name);
    }

    /// Step 3: under the header lock, the name the area opened `file` by
    /// still leads to it.
    void verified(const DataFile& file) {
        turns_.verified(position_, file.name(), file.through_a_link());
    }

    /// Step 4: an earlier area still in flight that may be on its way to
    /// `file`, or FileTurns::none.
    [[nodiscard]] std::uint64_t earlier_on_its_way(const DataFile& file) {
        return turns_.clear_earlier(position_, file.identity(), file.name(),
                                    file.through_a_link());
    }

    /// Step 4, making way: the area publishes that it waits (no later area
    /// may then take it for one that holds its file locked), lets go of
    /// `file`, its lock and its descriptor, and waits until `earlier` has
    /// finished.
    /// Returns the time that took, the run's own.
    [[nodiscard]] Duration make_way(DataFile& file, std::uint64_t earlier) {
        turns_.waiting(position_, file.name());
        (void)file.close();
        const auto started = sync::Clock::now();
        turns_.wait_until_finished(earlier);
        return sync::Clock::now() - started;
    }

  private:
    FileTurns& turns_;
    const std::uint64_t position_;
};

}  // namespace vextrel
