#include "config/line_reader.h"

#include <cstring>
#include <new>
#include <utility>

namespace vextrel {
namespace {

constexpr unsigned char tab = 0x09;
constexpr unsigned char line_feed = 0x0A;
constexpr unsigned char carriage_return = 0x0D;
constexpr unsigned char end_mark = 0x1A;

constexpr std::size_t block_size = std::size_t{64} * 1024;
constexpr std::size_t initial_line_capacity = 1024;

}  // namespace

MemorySource::MemorySource(const void* bytes, std::size_t size, std::size_t fail_after)
    : next_(static_cast<const unsigned char*>(bytes)),
      left_(fail_after < size ? fail_after : size),
      fails_(fail_after < size) {}

bool MemorySource::read(unsigned char* bytes, std::size_t size, std::size_t& count) {
    if (left_ == 0 && fails_)
        return false;
    count = size < left_ ? size : left_;
    std::memcpy(bytes, next_, count);
    next_ += count;
    left_ -= count;
    return true;
}

LineReader::LineReader(ByteSource& source)
    : source_(source),
      block_(allocate_bytes(block_size)),
      line_(allocate_bytes(initial_line_capacity)),
      line_capacity_(initial_line_capacity) {}

bool LineReader::refill() {
    if (exhausted_)
        return false;
    std::size_t count = 0;
    if (!source_.read(block_.get(), block_size, count)) {
        exhausted_ = true;
        failed_ = true;
        return false;
    }
    pos_ = 0;
    end_ = count;
    exhausted_ = count == 0;
    return count > 0;
}

void LineReader::reserve(std::size_t length) {
    if (length <= line_capacity_)
        return;
    std::size_t capacity = line_capacity_;
    while (capacity < length) {
        if (capacity > static_cast<std::size_t>(-1) / 2)
            throw std::bad_alloc();
        capacity *= 2;
    }
    Bytes grown = allocate_bytes(capacity);
    std::memcpy(grown.get(), line_.get(), line_length_);
    line_ = std::move(grown);
    line_capacity_ = capacity;
}

std::size_t LineReader::copy_plain_bytes() {
    reserve(line_length_ + (end_ - pos_));
    const unsigned char* const begin = block_.get() + pos_;
    const unsigned char* const end = block_.get() + end_;
    const unsigned char* in = begin;
    unsigned char* out = line_.get() + line_length_;
    while (in != end && *in >= 0x20)
        *out++ = *in++;
    const auto copied = static_cast<std::size_t>(in - begin);
    pos_ += copied;
    line_length_ += copied;
    return copied;
}

LineResult LineReader::read_config_line(std::string_view& line) {
    line_length_ = 0;
    std::size_t text_length = static_cast<std::size_t>(-1);  // up to the first zero byte
    bool after_carriage_return = false;
    bool line_feed_stored = false;
    while (!line_feed_stored) {
        if (pos_ == end_ && !refill()) {
            if (failed_)
                return LineResult::read_error;
            break;
        }
        // Most bytes are printable, and no rule applies to them.
        if (copy_plain_bytes() > 0)
            after_carriage_return = false;
        if (pos_ == end_)
            continue;
        const unsigned char byte = block_[pos_++];
        // The byte after a dropped carriage return is taken as it is, even
        // another carriage return.
        if (byte == carriage_return && !after_carriage_return) {
            after_carriage_return = true;
            continue;
        }
        after_carriage_return = false;
        if (byte == end_mark)
            break;
        if (byte == 0 && text_length > line_length_)
            text_length = line_length_;
        line_feed_stored = byte == line_feed;
        // copy_plain_bytes made room for this byte.
        line_[line_length_++] = byte == tab ? ' ' : byte;
    }
    if (line_length_ == 0)
        return LineResult::end_of_file;
    if (line_feed_stored)
        --line_length_;
    if (text_length > line_length_)
        text_length = line_length_;
    line = std::string_view(reinterpret_cast<const char*>(line_.get()), text_length);
    return LineResult::line;
}

}  // namespace vextrel
