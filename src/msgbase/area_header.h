// The area header update: writes one area's three limits into the fixed
// 256-byte header at the start of its Squish data file, in place, and tells
// the driver how it went.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "common/folded_names.h"
#include "config/config_scan.h"

namespace vextrel {

constexpr std::size_t area_header_size = 256;

// Offsets of the fields written, all little-endian.
constexpr std::size_t skip_offset = 12;   // 4 bytes
constexpr std::size_t max_offset = 124;   // 4 bytes
constexpr std::size_t days_offset = 128;  // 2 bytes

/// Stores the area's skip, max and days fields into `header`; its other
/// 246 bytes are left as they are.
void patch_area_header(unsigned char (&header)[area_header_size], const AreaSettings& area);

enum class UpdateResult {
    updated,      // the header holds the area's limits
    not_found,    // the data file did not open for reading and writing
    not_read,     // not a regular file, or its first 256 bytes could not be read;
                  // nothing was written
    not_written,  // the header may not have reached the file
    not_locked,   // another process held the header lock past `lock_wait`
};

/// Rewrites the header of the area's data file, its path with ".SQD",
/// found through `names` when it is stored in another letter case. Waits
/// up to `lock_wait` for the message base's header lock. A header that
/// already holds the limits is left unwritten, and counts as updated. Sets
/// `from_disk` when the header was not in the system's cache.
UpdateResult update_area_header(const AreaSettings& area, NameLookup& names,
                                std::chrono::milliseconds lock_wait, bool& from_disk);

}  // namespace vextrel
