// Feeds arbitrary bytes as a whole configuration file through the line
// reader and the area-line parser.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "area_line_oracle.h"
#include "config/line_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vextrel::fuzzing::require;
    vextrel::LineReader reader;
    vextrel::open_memory_line_reader(reader, data, size);
    std::string_view line;
    std::size_t lines = 0;
    while (read_config_line(reader, line) == vextrel::LineResult::line) {
        require(line.find_first_of(std::string_view("\n\t\0", 3)) == std::string_view::npos,
                "a line holds a line feed, a tab or a zero byte");
        require(++lines <= size, "more lines than bytes");
        vextrel::fuzzing::check_area_line(line);
    }
    vextrel::close_line_reader(reader);
    return 0;
}
