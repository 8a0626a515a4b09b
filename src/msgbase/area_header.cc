#include "msgbase/area_header.h"

#include <cstdio>

#include "msgbase/data_file.h"

namespace vextrel {
namespace {

void store_le16(unsigned char* at, std::uint16_t value) {
    at[0] = static_cast<unsigned char>(value & 0xFFu);
    at[1] = static_cast<unsigned char>(value >> 8);
}

void store_le32(unsigned char* at, std::uint32_t value) {
    at[0] = static_cast<unsigned char>(value & 0xFFu);
    at[1] = static_cast<unsigned char>((value >> 8) & 0xFFu);
    at[2] = static_cast<unsigned char>((value >> 16) & 0xFFu);
    at[3] = static_cast<unsigned char>(value >> 24);
}

void report_error(const char* format, const AreaSettings& area) {
    std::printf(format, area.path.c_str());
}

}  // namespace

void patch_area_header(unsigned char (&header)[area_header_size], const AreaSettings& area) {
    store_le32(header + skip_offset, area.skip);
    store_le32(header + max_offset, area.max);
    store_le16(header + days_offset, area.days);
}

void update_area_header(const AreaSettings& area) {
    DataFile file;
    if (!open_data_file(area.path + ".SQD", file)) {
        report_error("Error: cannot find %s\n", area);
        return;
    }
    unsigned char header[area_header_size];
    if (!read_at_start(file, header, sizeof header)) {
        report_error("Error: cannot read %s\n", area);
        close_data_file(file);
        return;
    }
    patch_area_header(header, area);
    const bool written = write_at_start(file, header, sizeof header);
    // A close that fails may have lost the block: that is a failed write too.
    if (!close_data_file(file) || !written) {
        report_error("Error: cannot write %s\n", area);
        return;
    }
    std::printf("%4lu %4lu %4u %-25s %s\n", static_cast<unsigned long>(area.max),
                static_cast<unsigned long>(area.skip), static_cast<unsigned>(area.days),
                area.echotag, area.path.c_str());
}

}  // namespace vextrel
