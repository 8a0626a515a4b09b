// Feeds arbitrary bytes as a whole configuration file through the line
// reader, compared line by line with the plain byte-at-a-time reading of
// the rules, and each line through the area-line parser. The first byte
// chooses where, if anywhere, the source fails with a read error.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "area_line_oracle.h"
#include "config/line_reader.h"
#include "memory_source.h"
#include "reference_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vextrel;
    using fuzzing::require;
    if (size == 0)
        return 0;
    const std::size_t fail_after =
        data[0] < 0x80 ? static_cast<std::size_t>(-1) : (data[0] - 0x80u) * (size / 128 + 1);
    ++data;
    --size;

    testing::MemorySource source(data, size, fail_after);
    LineReader reader(source);
    fuzzing::ReferenceReader reference{data, fail_after < size ? fail_after : size,
                                       fail_after < size};
    std::string_view line;
    std::string expected;
    for (;;) {
        const LineResult result = reader.read_config_line(line);
        const fuzzing::ReferenceResult wanted = fuzzing::reference_line(reference, expected);
        require(static_cast<int>(result) == static_cast<int>(wanted),
                "the reader and the plain reading of the rules disagree on the result");
        if (result != LineResult::line)
            break;
        require(line == expected, "the reader and the plain reading of the rules disagree on a line");
        fuzzing::check_area_line(line);
    }
    return 0;
}
