// The configuration's text rules applied one byte at a time, exactly as
// they read, with nothing done for speed. Fuzz targets compare the line
// reader with it.
#pragma once

#include <cstddef>
#include <string>

namespace vextrel::fuzzing {

enum class ReferenceResult { line, end_of_file, read_error };

struct ReferenceReader {
    const unsigned char* bytes;
    std::size_t delivered;  // bytes the source gives before it ends or fails
    bool fails;             // the source fails after them
    std::size_t next = 0;
};

inline ReferenceResult reference_line(ReferenceReader& reader, std::string& line) {
    std::string stored;
    bool after_carriage_return = false;
    for (;;) {
        if (reader.next == reader.delivered) {
            if (reader.fails)
                return ReferenceResult::read_error;
            break;
        }
        const unsigned char byte = reader.bytes[reader.next++];
        if (byte == 0x0D && !after_carriage_return) {
            after_carriage_return = true;
            continue;
        }
        after_carriage_return = false;
        if (byte == 0x1A)
            break;
        stored += static_cast<char>(byte);
        if (byte == 0x0A)
            break;
    }
    if (stored.empty())
        return ReferenceResult::end_of_file;
    stored = stored.substr(0, stored.find('\0'));
    for (char& c : stored)
        if (c == '\t')
            c = ' ';
    if (!stored.empty() && stored.back() == '\n')
        stored.pop_back();
    line = stored;
    return ReferenceResult::line;
}

}  // namespace vextrel::fuzzing
