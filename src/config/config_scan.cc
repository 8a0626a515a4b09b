/*
 * Pulls lines through one reader and stops at those parse_area_line() accepts; open() or
 * scan_bytes() must come before next_area().
 */
#include "config/config_scan.h"

#include "config/area_line.h"

namespace vextrel {

bool ConfigScanner::open(const std::string& name, NameLookup& names) {
    // A failed open sets up no reader, so next_area() must not follow.
    if (!open_in_any_case(file_.file, name, names))
        return false;
    scan_bytes(file_);
    return true;
}

void ConfigScanner::scan_bytes(ByteSource& source) {
    reader_.emplace(source);
}

ScanStep ConfigScanner::next_area(AreaSettings& area) {
    std::string_view line;
    for (;;) {
        switch (reader_->read_config_line(line)) {
        case LineResult::line:
            if (parse_area_line(line, area))
                return ScanStep::area;
            // Leaves only the switch; the loop reads the next line.
            break;
        case LineResult::end_of_file:
            return ScanStep::end_of_file;
        case LineResult::read_error:
            return ScanStep::read_error;
        }
    }
}

}  // namespace vextrel
