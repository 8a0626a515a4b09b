// Reads the configuration file one line at a time with the configuration's
// own text rules, applied to raw bytes, so that one file reads the same on
// every platform: a carriage return is dropped and the byte after it taken
// in its place, a 0x1A byte ends the read where it stands, tabs become
// blanks and the final line feed is dropped. Lines of any length are read
// whole.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string_view>

namespace vextrel {

/// The source of the configuration's bytes and the bytes read from it but
/// not yet taken as lines. Set up with open_line_reader or
/// open_memory_line_reader, released with close_line_reader.
struct LineReader {
    std::FILE* file = nullptr;       // null when reading from memory
    unsigned char* buffer = nullptr;  // unread bytes are [pos, end)
    std::size_t capacity = 0;         // bytes the buffer holds, without its padding
    std::size_t pos = 0;
    std::size_t end = 0;
    bool source_exhausted = false;  // the source will deliver no more bytes
    bool source_failed = false;     // ... because reading it failed
};

enum class LineResult { line, end_of_file, read_error };

/// Bytes first obtained for the buffer; it grows when one line needs more.
constexpr std::size_t initial_buffer_capacity = std::size_t{64} * 1024;

/// Reads from `file`, which must be open for reading as bytes and not yet
/// read. The buffer comes from allocate_or_exit.
void open_line_reader(LineReader& reader, std::FILE* file);

/// Reads a copy of the `size` bytes at `bytes`. With `fail_after` less than
/// `size`, the source delivers that many bytes and then reports a read
/// error. Used by tests and fuzz targets.
void open_memory_line_reader(LineReader& reader, const void* bytes, std::size_t size,
                             std::size_t fail_after = static_cast<std::size_t>(-1));

/// Releases the reader's buffer; the file stays open.
void close_line_reader(LineReader& reader);

/// Reads the next line into `line`, which stays valid until the next call.
/// The line holds no line feed, no tab and no zero byte (a zero byte ends
/// the line's text). A read error ends reading: the partial line is dropped.
LineResult read_config_line(LineReader& reader, std::string_view& line);

}  // namespace vextrel
