#include "config/line_reader.h"

#include <algorithm>
#include <new>

namespace vextrel {
namespace {

constexpr unsigned char tab = 0x09;
constexpr unsigned char line_feed = 0x0A;
constexpr unsigned char carriage_return = 0x0D;
constexpr unsigned char end_mark = 0x1A;

constexpr std::size_t block_size = std::size_t{64} * 1024;

}  // namespace

LineReader::LineReader(ByteSource& source, std::size_t longest_line)
    : source_(source), longest_line_(longest_line), block_(allocate_bytes(block_size)) {}

void LineReader::append(const char* bytes, std::size_t count) {
    if (count > longest_line_ - line_.size())
        throw std::bad_alloc();
    line_.append(bytes, count);
}

bool LineReader::refill() {
    if (at_end_)
        return false;
    std::size_t count = 0;
    failed_ = !source_.read(block_.get(), block_size, count);
    at_end_ = failed_ || count == 0;
    pos_ = 0;
    end_ = at_end_ ? 0 : count;
    return !at_end_;
}

LineResult LineReader::read_config_line(std::string_view& line) {
    line_.clear();
    bool ended_by_line_feed = false;
    bool after_carriage_return = false;
    while (pos_ < end_ || refill()) {
        // Most bytes are printable, no rule applies to them, and they are
        // taken in runs.
        const char* const begin = reinterpret_cast<const char*>(block_.get()) + pos_;
        const char* const end = reinterpret_cast<const char*>(block_.get()) + end_;
        const std::size_t printable = static_cast<std::size_t>(
            std::find_if(begin, end, [](char c) { return static_cast<unsigned char>(c) < 0x20; }) -
            begin);
        if (printable > 0) {
            append(begin, printable);
            pos_ += printable;
            after_carriage_return = false;
            continue;
        }
        const unsigned char byte = block_[pos_++];
        // A carriage return is dropped, and the byte after it taken as it
        // is, even another carriage return.
        if (byte == carriage_return && !after_carriage_return) {
            after_carriage_return = true;
            continue;
        }
        after_carriage_return = false;
        if (byte == end_mark)
            break;
        if (byte == line_feed) {
            ended_by_line_feed = true;
            break;
        }
        const char stored = byte == tab ? ' ' : static_cast<char>(byte);
        append(&stored, 1);
    }
    // A read error ends reading, even in the middle of a line.
    if (failed_)
        return LineResult::read_error;
    if (line_.empty() && !ended_by_line_feed)
        return LineResult::end_of_file;
    // A zero byte ends the line's text.
    line = std::string_view(line_).substr(0, line_.find('\0'));
    return LineResult::line;
}

}  // namespace vextrel
