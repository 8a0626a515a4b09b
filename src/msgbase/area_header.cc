#include "msgbase/area_header.h"

#include <cstring>

#include "common/files.h"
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

// The read-modify-write of the header, under the message base's own lock,
// which the close releases. A header that already holds the limits is not
// written again, so the file keeps its modification time.
UpdateResult rewrite_header(DataFile& file, const AreaSettings& area,
                            std::chrono::milliseconds lock_wait, bool& from_disk) {
    if (lock_header(file, lock_wait) == HeaderLock::busy)
        return UpdateResult::not_locked;
    unsigned char header[area_header_size];
    if (!file.read_at_start(header, sizeof header, from_disk))
        return UpdateResult::not_read;
    unsigned char patched[area_header_size];
    std::memcpy(patched, header, sizeof header);
    patch_area_header(patched, area);
    if (std::memcmp(patched, header, sizeof header) == 0)
        return UpdateResult::updated;
    return file.write_at_start(patched, sizeof patched) ? UpdateResult::updated
                                                        : UpdateResult::not_written;
}

}  // namespace

void patch_area_header(unsigned char (&header)[area_header_size], const AreaSettings& area) {
    store_le32(header + skip_offset, area.skip);
    store_le32(header + max_offset, area.max);
    store_le16(header + days_offset, area.days);
}

UpdateResult update_area_header(const AreaSettings& area, NameLookup& names,
                                std::chrono::milliseconds lock_wait, bool& from_disk) {
    from_disk = false;
    DataFile file;
    if (!open_in_any_case(file, area.path + ".SQD", names))
        return UpdateResult::not_found;
    // Nothing is read from or written to anything else.
    if (!file.is_regular_file())
        return UpdateResult::not_read;
    UpdateResult result = rewrite_header(file, area, lock_wait, from_disk);
    // A close that fails may have lost the block: that is a failed write too.
    if (!file.close() && result == UpdateResult::updated)
        result = UpdateResult::not_written;
    return result;
}

}  // namespace vextrel
