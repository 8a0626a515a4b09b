// The area header update: writes one area's three limits into the fixed
// 256-byte header at the start of its Squish data file, in place, and prints
// the area's report line.
#pragma once

#include <cstddef>
#include <cstdint>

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

/// Rewrites the header of the area's data file (its path with ".SQD") and
/// prints the area's report line, or one message naming the path when the
/// file cannot be opened, read or written. The run goes on either way.
void update_area_header(const AreaSettings& area);

}  // namespace vextrel
