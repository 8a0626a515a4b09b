// Where the fields of a Squish data file's 256-byte header sit, all
// little-endian: the three limits that a run writes, and those that the
// check of a real base reads. The tests and the benchmarks use this table
// too, so that the offsets are written down once.
#pragma once

#include <cstddef>

namespace vextrel::header_field {

constexpr std::size_t length = 0;  // 2 bytes; 4 bytes each from here on
constexpr std::size_t messages = 4;
constexpr std::size_t highest = 8;
constexpr std::size_t skip = 12;
constexpr std::size_t uid = 20;
constexpr std::size_t begin_frame = 104;
constexpr std::size_t last_frame = 108;
constexpr std::size_t free_frame = 112;
constexpr std::size_t last_free_frame = 116;
constexpr std::size_t end_frame = 120;
constexpr std::size_t max = 124;
constexpr std::size_t days = 128;  // 2 bytes

}  // namespace vextrel::header_field
