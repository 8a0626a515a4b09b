// Which area of the run last set each data file's header. Two area lines
// can lead to one file: the same path twice, another letter case, "./", a
// linked folder or a hard link. The later line must win, as when the areas
// are updated one after the other, although the update's threads may reach
// the two in either order. Files are told apart by what the system says
// they are, not by name.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "common/files.h"

namespace vextrel {

class WrittenFiles {
  public:
    /// Before area `position` (0 for the run's first) sets the header of
    /// `file`, which it holds locked: false when a later area has set that
    /// header already, so that this one must leave it as the later line
    /// set it. Otherwise the area is recorded as the file's latest, and
    /// its earlier one is kept in `previous` for withdraw(). Throws
    /// std::bad_alloc, before anything is recorded, when memory runs out.
    [[nodiscard]] bool claim(const FileIdentity& file, std::uint64_t position,
                             std::uint64_t& previous);

    /// Undoes the claim of area `position` on `file` after its write failed.
    void withdraw(const FileIdentity& file, std::uint64_t position, std::uint64_t previous);

    /// Says that every area before `position` is done. A record that no
    /// area still to come can look behind is dropped, so that the record
    /// stays as small as the areas in flight, however long the run.
    void areas_done_before(std::uint64_t position) {
        done_before_.store(position, std::memory_order_relaxed);
    }

    /// Held by the update of a file that keeps no locks, in place of its
    /// header lock, for as long as the lock would be.
    std::mutex& unlocked_files() { return unlocked_files_; }

  private:
    struct IdentityHash {
        std::size_t operator()(const FileIdentity& file) const {
            return std::hash<std::uint64_t>{}(file.file * 0x9E3779B97F4A7C15u ^ file.volume);
        }
    };

    void drop_finished_records();

    std::mutex mutex_;
    // The latest area to set each file, plus one: 0 is none.
    std::unordered_map<FileIdentity, std::uint64_t, IdentityHash> latest_;
    std::size_t drop_at_ = 1024;
    std::atomic<std::uint64_t> done_before_{0};
    std::mutex unlocked_files_;
};

}  // namespace vextrel
