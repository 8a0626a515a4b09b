// Configuration scanning: walks the Squish configuration file once and stops
// at every area line the run acts on, filling the driver's record with that
// area's tag, base path and limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vextrel {

constexpr std::size_t echotag_size = 40;           // 39 characters and the zero byte
constexpr std::size_t config_file_name_size = 260;  // 259 characters and the zero byte

/// Exit code of a run whose configuration file was not opened or not read.
constexpr int exit_config_not_read = 2;

/// The settings of one selected area. The three limits are 0 unless their
/// flag sets them.
struct AreaSettings {
    std::uint32_t max = 0;    // from -$m
    std::uint32_t skip = 0;   // from -$s
    std::uint16_t days = 0;   // from -$d
    char echotag[echotag_size] = {};
    std::string path;         // the area's base path, without extension, never cut
};

/// Name of the configuration file; the driver may replace it before the
/// first call of next_area.
extern char config_file_name[config_file_name_size];

/// Advances to the next selected area of the configuration file and fills
/// `area` with it; returns false at the end of the file, when the file has
/// been closed. `first_call` is true on the first call of the run only.
/// A configuration file that cannot be opened or read ends the process.
bool next_area(AreaSettings& area, bool first_call);

}  // namespace vextrel
