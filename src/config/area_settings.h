// The record of one selected area, as the configuration scanner fills it
// and the header update and the report read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vextrel {

constexpr std::size_t echotag_size = 40;  // 39 characters and the zero byte

/// The settings of one selected area. The three limits are 0 unless their
/// flag sets them.
struct AreaSettings {
    std::uint32_t max = 0;    // from -$m
    std::uint32_t skip = 0;   // from -$s
    std::uint16_t days = 0;   // from -$d
    char echotag[echotag_size] = {};
    std::string path;         // the area's base path, without extension, never cut
};

}  // namespace vextrel
