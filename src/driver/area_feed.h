// The selected areas in configuration order, as the update takes them one
// after the other. While the data files are in the system's cache they come
// straight from the scanner. Once the update finds a header that had to
// come from the disk, the feed scans some way ahead of it and hands each
// upcoming area's data file to the read-ahead, so that the update meets
// warm files instead of waiting for each one in turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <optional>

#include "config/config_scan.h"
#include "msgbase/read_ahead.h"

namespace vextrel {

/// How far the scan runs ahead of the update while reading ahead: this
/// many areas, or paths of this many bytes in all, whichever comes first,
/// so that memory stays bounded however many and however long they are.
constexpr std::size_t read_ahead_areas = 128;
constexpr std::size_t read_ahead_path_bytes = std::size_t{1} << 20;

class AreaFeed {
  public:
    explicit AreaFeed(ConfigScanner& scanner) : scanner_(scanner) {}

    /// The next area, or how the configuration ended, as
    /// ConfigScanner::next_area gives them.
    ScanStep next_area(AreaSettings& area);

    /// Says that the update has just had to wait for the disk: starts the
    /// read-ahead, where it can run, for the areas still to come.
    void data_files_are_cold();

  private:
    void scan_ahead();

    ConfigScanner& scanner_;
    ReadAhead read_ahead_;
    bool read_ahead_tried_ = false;
    std::deque<AreaSettings> upcoming_;  // scanned, not yet taken
    std::size_t upcoming_path_bytes_ = 0;
    std::optional<ScanStep> scan_end_;   // set once the scanner has no more areas
    std::exception_ptr scan_failure_;    // out of memory ahead of the update
    std::uint64_t scanned_ = 0;          // areas the scanner has given
    std::uint64_t taken_ = 0;            // areas the update has taken
};

}  // namespace vextrel
