// Reads the configuration file one line at a time with the configuration's
// own text rules, applied to raw bytes, so that one file reads the same on
// every platform: a carriage return is dropped and the byte after it taken
// in its place, a 0x1A byte ends the read where it stands, tabs become
// blanks, a zero byte ends the line's text and the final line feed is
// dropped. Lines are read whole, up to a bound far above any real one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/memory.h"

namespace vextrel {

/// Where the configuration's bytes come from: its file in a run, memory in
/// tests and fuzz targets.
class ByteSource {
  public:
    virtual ~ByteSource() = default;

    /// Reads up to `size` bytes into `bytes` and sets `count` to the number
    /// read, 0 at the end. False when reading fails.
    virtual bool read(unsigned char* bytes, std::size_t size, std::size_t& count) = 0;
};

enum class LineResult { line, end_of_file, read_error };

/// The longest line the reader holds: 64 MiB. A longer one, which only a
/// file that is no configuration holds (-c/dev/zero, say), ends the run as
/// memory running out does, before it can take the memory of the whole
/// system.
constexpr std::size_t longest_config_line = std::size_t{64} << 20;

class LineReader {
  public:
    /// Reads from `source`, which must outlive the reader, lines of up to
    /// `longest_line` bytes.
    explicit LineReader(ByteSource& source, std::size_t longest_line = longest_config_line);

    /// Reads the next line into `line`, which stays valid until the next
    /// call. The line holds no line feed, no tab and no zero byte. A read
    /// error ends reading: a line it cut short is dropped. Throws
    /// std::bad_alloc for a line longer than the bound, as for one that
    /// does not fit in memory.
    LineResult read_config_line(std::string_view& line);

  private:
    // Reads the next block; false at the end of the source or when reading
    // it fails.
    bool refill();

    // Adds `count` bytes at `bytes` to the line, within the bound.
    void append(const char* bytes, std::size_t count);

    ByteSource& source_;
    std::size_t longest_line_;
    Bytes block_;  // bytes read from the source; unread are [pos_, end_)
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    bool at_end_ = false;  // the source gives no more bytes
    bool failed_ = false;  // ... because reading it failed
    std::string line_;     // the line being read
};

}  // namespace vextrel
