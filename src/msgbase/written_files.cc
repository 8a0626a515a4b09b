#include "msgbase/written_files.h"

#include <algorithm>

namespace vextrel {

bool WrittenFiles::claim(const FileIdentity& file, std::uint64_t position,
                         std::uint64_t& previous) {
    const std::lock_guard<std::mutex> hold(mutex_);
    if (latest_.size() >= drop_at_)
        drop_finished_records();
    std::uint64_t& latest = latest_.try_emplace(file, 0).first->second;
    if (latest > position + 1)
        return false;
    previous = latest;
    latest = position + 1;
    return true;
}

void WrittenFiles::withdraw(const FileIdentity& file, std::uint64_t position,
                            std::uint64_t previous) {
    const std::lock_guard<std::mutex> hold(mutex_);
    const auto record = latest_.find(file);
    // Only the file's lock holder changes its record, so nobody has claimed
    // it since; it may have been dropped as finished, though.
    if (record != latest_.end() && record->second == position + 1)
        record->second = previous;
}

void WrittenFiles::drop_finished_records() {
    // A record of area n only matters to an area before n that is not done.
    const std::uint64_t done_before = done_before_.load(std::memory_order_relaxed);
    for (auto record = latest_.begin(); record != latest_.end();)
        record = record->second <= done_before + 1 ? latest_.erase(record) : std::next(record);
    drop_at_ = std::max<std::size_t>(1024, 2 * latest_.size());
}

}  // namespace vextrel
