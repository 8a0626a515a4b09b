#include "msgbase/area_header.h"

#include <cstdio>

#include "common/folded_names.h"
#include "msgbase/data_file.h"
#include "msgbase/header_lock.h"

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

// Opens the data file by the name the configuration gives or, failing
// that, by the stored name that matches it without regard to case.
bool open_area_file(const std::string& name, DataFile& file) {
    if (open_data_file(name, file))
        return true;
    std::string stored;
    return find_name_ignoring_case(name, stored) && open_data_file(stored, file);
}

enum class Outcome { updated, not_locked, not_read, not_written };

// The read-modify-write of the header, under the message base's own lock.
Outcome rewrite_header(DataFile& file, const AreaSettings& area) {
    const HeaderLock lock = lock_header(file);
    if (lock == HeaderLock::busy)
        return Outcome::not_locked;
    Outcome outcome = Outcome::not_read;
    unsigned char header[area_header_size];
    if (read_at_start(file, header, sizeof header)) {
        patch_area_header(header, area);
        outcome = write_at_start(file, header, sizeof header) ? Outcome::updated
                                                              : Outcome::not_written;
    }
    if (lock == HeaderLock::held)
        unlock_header(file);
    return outcome;
}

}  // namespace

void patch_area_header(unsigned char (&header)[area_header_size], const AreaSettings& area) {
    store_le32(header + skip_offset, area.skip);
    store_le32(header + max_offset, area.max);
    store_le16(header + days_offset, area.days);
}

void update_area_header(const AreaSettings& area) {
    const char* path = area.path.c_str();
    DataFile file;
    if (!open_area_file(area.path + ".SQD", file)) {
        std::printf("Error: cannot find %s\n", path);
        return;
    }
    Outcome outcome = rewrite_header(file, area);
    // A close that fails may have lost the block: that is a failed write too.
    if (!close_data_file(file) && outcome == Outcome::updated)
        outcome = Outcome::not_written;
    switch (outcome) {
    case Outcome::updated:
        std::printf("%4lu %4lu %4u %-25s %s\n", static_cast<unsigned long>(area.max),
                    static_cast<unsigned long>(area.skip), static_cast<unsigned>(area.days),
                    area.echotag, path);
        break;
    case Outcome::not_locked:
        std::printf("Error: cannot lock %s\n", path);
        break;
    case Outcome::not_read:
        std::printf("Error: cannot read %s\n", path);
        break;
    case Outcome::not_written:
        std::printf("Error: cannot write %s\n", path);
        break;
    }
}

}  // namespace vextrel
