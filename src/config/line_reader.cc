#include "config/line_reader.h"

#include <cstdlib>
#include <cstring>

#include "common/memory.h"

namespace vextrel {
namespace {

constexpr unsigned char carriage_return = 0x0D;
constexpr unsigned char line_feed = 0x0A;
constexpr unsigned char end_mark = 0x1A;

const unsigned char* find_byte(const unsigned char* begin, const unsigned char* end,
                               unsigned char byte) {
    return static_cast<const unsigned char*>(
        std::memchr(begin, byte, static_cast<std::size_t>(end - begin)));
}

// Makes bytes available at block_pos; false when the source has none left.
bool fill_block(LineReader& reader) {
    if (reader.block_pos < reader.block_end)
        return true;
    if (reader.source_exhausted || reader.file == nullptr) {
        reader.source_exhausted = true;
        return false;
    }
    const std::size_t count =
        std::fread(reader.file_block, 1, config_block_size, reader.file);
    if (std::ferror(reader.file)) {
        // Bytes that arrived before the error are still delivered.
        reader.source_exhausted = true;
        reader.source_failed = true;
    } else if (count == 0) {
        reader.source_exhausted = true;
    }
    reader.block = reader.file_block;
    reader.block_pos = 0;
    reader.block_end = count;
    return count > 0;
}

void append(LineReader& reader, std::size_t& length, const unsigned char* bytes,
            std::size_t count) {
    if (count > reader.line_capacity - length) {
        std::size_t capacity = reader.line_capacity;
        while (count > capacity - length)
            capacity = capacity > static_cast<std::size_t>(-1) / 2
                           ? static_cast<std::size_t>(-1)
                           : capacity * 2;
        char* grown = static_cast<char*>(allocate_or_exit(capacity));
        std::memcpy(grown, reader.line, length);
        std::free(reader.line);
        reader.line = grown;
        reader.line_capacity = capacity;
    }
    std::memcpy(reader.line + length, bytes, count);
    length += count;
}

void allocate_line(LineReader& reader) {
    reader.line = static_cast<char*>(allocate_or_exit(initial_line_capacity));
    reader.line_capacity = initial_line_capacity;
}

}  // namespace

void open_line_reader(LineReader& reader, std::FILE* file) {
    reader = LineReader{};
    reader.file = file;
    // Our own blocks are the only buffering the file needs.
    std::setvbuf(file, nullptr, _IONBF, 0);
    allocate_line(reader);
    reader.file_block = static_cast<unsigned char*>(allocate_or_exit(config_block_size));
}

void open_memory_line_reader(LineReader& reader, const void* bytes, std::size_t size,
                             std::size_t fail_after) {
    reader = LineReader{};
    reader.block = static_cast<const unsigned char*>(bytes);
    reader.block_end = size;
    if (fail_after < size) {
        reader.block_end = fail_after;
        reader.source_failed = true;
    }
    reader.source_exhausted = true;
    allocate_line(reader);
}

void close_line_reader(LineReader& reader) {
    std::free(reader.line);
    std::free(reader.file_block);
    reader = LineReader{};
}

LineResult read_config_line(LineReader& reader, std::string_view& line) {
    std::size_t length = 0;
    bool after_carriage_return = false;
    bool read_ended = false;  // by a line feed or a 0x1A, not by the source
    while (!read_ended && fill_block(reader)) {
        const unsigned char* begin = reader.block + reader.block_pos;
        const unsigned char* end = reader.block + reader.block_end;
        if (after_carriage_return) {
            // The byte after a dropped carriage return is taken as it is,
            // even another carriage return; only 0x1A still ends the read.
            after_carriage_return = false;
            ++reader.block_pos;
            if (*begin == end_mark) {
                read_ended = true;
            } else {
                append(reader, length, begin, 1);
                read_ended = *begin == line_feed;
            }
            continue;
        }
        const unsigned char* stop = find_byte(begin, end, line_feed);
        if (stop == nullptr)
            stop = end;
        if (const unsigned char* cr = find_byte(begin, stop, carriage_return))
            stop = cr;
        if (const unsigned char* mark = find_byte(begin, stop, end_mark))
            stop = mark;
        append(reader, length, begin, static_cast<std::size_t>(stop - begin));
        reader.block_pos += static_cast<std::size_t>(stop - begin);
        if (stop == end)
            continue;
        ++reader.block_pos;
        if (*stop == carriage_return) {
            after_carriage_return = true;
        } else {
            if (*stop == line_feed)
                append(reader, length, stop, 1);
            read_ended = true;
        }
    }
    if (!read_ended && reader.source_failed)
        return LineResult::read_error;
    if (length == 0)
        return LineResult::end_of_file;

    // The line's text ends at its first zero byte, if it holds one.
    const char* zero = static_cast<const char*>(std::memchr(reader.line, '\0', length));
    std::size_t text_length =
        zero != nullptr ? static_cast<std::size_t>(zero - reader.line) : length;
    if (text_length > 0 && reader.line[text_length - 1] == '\n')
        --text_length;
    for (std::size_t i = 0; i < text_length; ++i)
        if (reader.line[i] == '\t')
            reader.line[i] = ' ';
    line = std::string_view(reader.line, text_length);
    return LineResult::line;
}

}  // namespace vextrel
