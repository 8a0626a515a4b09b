// Recognises the area lines of the configuration that the run acts on.
#pragma once

#include <string_view>

#include "config/area_settings.h"

namespace vextrel {

/// Parses one configuration line, blanks as its only separators. Returns
/// true when it is an EchoArea, NetArea, BadArea or DupeArea line whose run
/// of flags holds a -$ flag and no -0 flag; `area` then holds its tag, path
/// and limits. After any other line the record's contents are of no use;
/// a line without an area keyword leaves it untouched.
bool parse_area_line(std::string_view line, AreaSettings& area);

}  // namespace vextrel
