// Configuration lines that lines cut into 1023-byte pieces would misread.
#pragma once

#include <string>

namespace vextrel::testing {

/// An area line "EchoArea TAG PATH -x -x ... -$m200 -$d30" in which
/// "-$m200" straddles bytes 1023 and 1024: read in 1023-byte pieces, the
/// flag would be cut after "-$m2".
inline std::string line_with_flag_across_1023(const std::string& tag, const std::string& path) {
    std::string line = "EchoArea " + tag + " " + path + " ";
    while (line.size() < 1017)
        line += "-x ";
    line.resize(1020, ' ');
    return line + "-$m200 -$d30";
}

/// A comment whose text after byte 1023 would read as a selected area line.
inline std::string comment_with_area_line_after_1023() {
    std::string line(1023, ' ');
    line.front() = ';';
    return line.append("EchoArea C c -$m1");
}

}  // namespace vextrel::testing
