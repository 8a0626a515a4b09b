// Feeds one line to parse_area_line.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "area_line_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Lines reach the parser without line feeds, tabs or zero bytes.
    std::string line(reinterpret_cast<const char*>(data), size);
    for (char& c : line)
        if (c == '\n' || c == '\t' || c == '\0')
            c = ' ';
    vextrel::fuzzing::check_area_line(line);
    return 0;
}
