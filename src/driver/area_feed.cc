#include "driver/area_feed.h"

#include <new>
#include <utility>

namespace vextrel {

ScanStep AreaFeed::next_area(AreaSettings& area) {
    // Refilled half a window at a time, so that the threads are woken once
    // for many files rather than once for each.
    if (read_ahead_.running() && upcoming_.size() <= read_ahead_areas / 2)
        scan_ahead();
    if (upcoming_.empty()) {
        if (scan_failure_)
            std::rethrow_exception(scan_failure_);
        if (scan_end_)
            return *scan_end_;
        const ScanStep step = scanner_.next_area(area);
        if (step == ScanStep::area)
            ++scanned_;
        taken_ = scanned_;
        return step;
    }
    area = std::move(upcoming_.front());
    upcoming_.pop_front();
    upcoming_path_bytes_ -= area.path.size();
    read_ahead_.reached(++taken_);
    return ScanStep::area;
}

void AreaFeed::data_files_are_cold() {
    if (read_ahead_tried_)
        return;
    read_ahead_tried_ = true;
    read_ahead_.start();
}

void AreaFeed::scan_ahead() {
    while (!scan_end_ && !scan_failure_ && upcoming_.size() < read_ahead_areas &&
           upcoming_path_bytes_ < read_ahead_path_bytes) {
        AreaSettings area;
        ScanStep step;
        try {
            step = scanner_.next_area(area);
        } catch (const std::bad_alloc&) {
            // A line too long to hold ends the run when the update reaches
            // it, after the areas before it, as it does without read-ahead.
            scan_failure_ = std::current_exception();
            return;
        }
        if (step != ScanStep::area) {
            scan_end_ = step;
            return;
        }
        read_ahead_.warm(area.path + ".SQD", ++scanned_);
        upcoming_path_bytes_ += area.path.size();
        upcoming_.push_back(std::move(area));
    }
}

}  // namespace vextrel
