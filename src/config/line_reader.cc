#include "config/line_reader.h"

#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/memory.h"

namespace vextrel {
namespace {

constexpr unsigned char carriage_return = 0x0D;
constexpr unsigned char line_feed = 0x0A;
constexpr unsigned char end_mark = 0x1A;
constexpr std::size_t no_zero = static_cast<std::size_t>(-1);

// Bytes kept after the buffered data: line feeds that stop every search at
// the end of the data, and room for searches that read whole chunks.
constexpr std::size_t padding = 64;

bool ends_read(unsigned char byte) {
    return byte == line_feed || byte == end_mark;
}

// The first control byte (below 0x20) from `p` on other than a tab: every
// byte the text rules care about is one. Tabs met on the way become blanks,
// also in the rest of the last 16-byte chunk read, which may belong to lines
// not yet read: that changes nothing, as every tab a line shows is a blank.
// The line feeds after the buffered data guarantee that a byte is found.
unsigned char* find_control(unsigned char* p) {
#if defined(__SSE2__)
    const __m128i highest_control = _mm_set1_epi8(0x1F);
    const __m128i tab = _mm_set1_epi8('\t');
    const __m128i tab_to_blank = _mm_set1_epi8('\t' ^ ' ');
    for (;; p += 16) {
        __m128i* const at = reinterpret_cast<__m128i*>(p);
        __m128i chunk = _mm_loadu_si128(at);
        int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(chunk, highest_control), chunk));
        if (mask == 0)
            continue;
        const __m128i tabs = _mm_cmpeq_epi8(chunk, tab);
        const int tab_mask = _mm_movemask_epi8(tabs);
        if (tab_mask != 0) {
            chunk = _mm_xor_si128(chunk, _mm_and_si128(tabs, tab_to_blank));
            _mm_storeu_si128(at, chunk);
            mask &= ~tab_mask;
        }
        if (mask != 0)
            return p + __builtin_ctz(static_cast<unsigned>(mask));
    }
#else
    for (;; ++p) {
        if (*p == '\t')
            *p = ' ';
        else if (*p < 0x20)
            return p;
    }
#endif
}

void allocate_buffer(LineReader& reader, std::size_t capacity) {
    reader.buffer = static_cast<unsigned char*>(allocate_or_exit(capacity + padding));
    reader.capacity = capacity;
    std::memset(reader.buffer, line_feed, padding);
}

void mark_end(LineReader& reader) {
    std::memset(reader.buffer + reader.end, line_feed, padding);
}

// Reads more bytes after those buffered, first moving the unread ones to
// the start of the buffer, or into a larger one when they fill it. Returns
// how far the unread bytes moved towards the start.
std::size_t fill_buffer(LineReader& reader) {
    const std::size_t moved = reader.pos;
    const std::size_t unread = reader.end - reader.pos;
    if (unread == reader.capacity) {
        const std::size_t capacity = reader.capacity > static_cast<std::size_t>(-1) / 4
                                         ? static_cast<std::size_t>(-1) - padding
                                         : reader.capacity * 2;
        unsigned char* grown = static_cast<unsigned char*>(allocate_or_exit(capacity + padding));
        std::memcpy(grown, reader.buffer + reader.pos, unread);
        std::free(reader.buffer);
        reader.buffer = grown;
        reader.capacity = capacity;
    } else if (moved > 0) {
        std::memmove(reader.buffer, reader.buffer + reader.pos, unread);
    }
    reader.pos = 0;
    reader.end = unread;
    const std::size_t count =
        std::fread(reader.buffer + reader.end, 1, reader.capacity - reader.end, reader.file);
    if (std::ferror(reader.file)) {
        // Bytes that arrived before the error are still delivered.
        reader.source_exhausted = true;
        reader.source_failed = true;
    } else if (count == 0) {
        reader.source_exhausted = true;
    }
    reader.end += count;
    mark_end(reader);
    return moved;
}

// Drops the carriage returns of [begin, end) in place: each is dropped and
// the byte after it taken as it is. Returns the new end.
unsigned char* drop_carriage_returns(unsigned char* begin, unsigned char* end) {
    unsigned char* out = begin;
    for (unsigned char* in = begin; in < end; ++in) {
        if (*in == carriage_return && ++in == end)
            break;
        *out++ = *in;
    }
    return out;
}

// Every other line: the rules applied in full, reading more of the source
// as needed.
[[gnu::noinline]] LineResult read_line_by_the_rules(LineReader& reader, std::string_view& line) {
    // Find where this read ends: at the first line feed or 0x1A (even the
    // byte after a dropped carriage return ends it), or at the end of the
    // source. On the way turn tabs into blanks, note the first zero byte,
    // and whether a carriage return stands anywhere but just before the end.
    std::size_t scan = reader.pos;
    std::size_t first_zero = no_zero;
    bool inner_carriage_return = false;
    bool final_carriage_return = false;
    std::size_t stop;
    for (;;) {
        stop = static_cast<std::size_t>(find_control(reader.buffer + scan) - reader.buffer);
        // The end of the buffered bytes, or a carriage return whose next
        // byte has not been read yet: read more, or end at the source's end.
        if (stop >= reader.end || (reader.buffer[stop] == carriage_return &&
                                   stop + 1 == reader.end && !reader.source_exhausted)) {
            if (!reader.source_exhausted) {
                const std::size_t moved = fill_buffer(reader);
                scan = stop - moved;
                if (first_zero != no_zero)
                    first_zero -= moved;
                continue;
            }
            if (reader.source_failed)
                return LineResult::read_error;
            stop = reader.end;
            break;
        }
        unsigned char& byte = reader.buffer[stop];
        scan = stop + 1;
        if (ends_read(byte))
            break;
        if (byte == 0) {
            if (first_zero == no_zero)
                first_zero = stop;
        } else if (byte == carriage_return) {
            // A carriage return just before the end of a source that failed
            // ends nothing: the line was cut by the error.
            if (stop + 1 == reader.end && reader.source_failed)
                return LineResult::read_error;
            if (stop + 1 == reader.end || ends_read(reader.buffer[stop + 1])) {
                final_carriage_return = true;
                ++stop;
                break;
            }
            // The byte after it is taken as it is, whatever it holds.
            inner_carriage_return = true;
            if (reader.buffer[stop + 1] == '\t')
                reader.buffer[stop + 1] = ' ';
            scan = stop + 2;
        }
    }

    unsigned char* const begin = reader.buffer + reader.pos;
    unsigned char* text_end = reader.buffer + stop;
    const bool line_feed_stored = stop < reader.end && reader.buffer[stop] == line_feed;
    reader.pos = stop < reader.end ? stop + 1 : reader.end;
    if (inner_carriage_return) {
        // Rare: carriage returns inside the line. It always stores a byte.
        text_end = drop_carriage_returns(begin, text_end);
        if (void* zero = std::memchr(begin, 0, static_cast<std::size_t>(text_end - begin)))
            text_end = static_cast<unsigned char*>(zero);
    } else {
        if (final_carriage_return)
            --text_end;
        if (first_zero != no_zero) {
            text_end = reader.buffer + first_zero;
        } else if (text_end == begin && !line_feed_stored) {
            // The read stored nothing, not even a line feed: the end.
            return LineResult::end_of_file;
        }
    }
    line = std::string_view(reinterpret_cast<const char*>(begin),
                            static_cast<std::size_t>(text_end - begin));
    return LineResult::line;
}

}  // namespace

void open_line_reader(LineReader& reader, std::FILE* file) {
    reader = LineReader{};
    reader.file = file;
    // The reader's own buffer is the only buffering the file needs.
    std::setvbuf(file, nullptr, _IONBF, 0);
    allocate_buffer(reader, initial_buffer_capacity);
}

void open_memory_line_reader(LineReader& reader, const void* bytes, std::size_t size,
                             std::size_t fail_after) {
    reader = LineReader{};
    const std::size_t delivered = fail_after < size ? fail_after : size;
    allocate_buffer(reader, delivered);
    std::memcpy(reader.buffer, bytes, delivered);
    reader.end = delivered;
    mark_end(reader);
    reader.source_exhausted = true;
    reader.source_failed = fail_after < size;
}

void close_line_reader(LineReader& reader) {
    std::free(reader.buffer);
    reader = LineReader{};
}

LineResult read_config_line(LineReader& reader, std::string_view& line) {
    // Most lines hold no control byte but the line feed that ends them,
    // perhaps after a carriage return, and lie whole in the buffer.
    unsigned char* const begin = reader.buffer + reader.pos;
    unsigned char* const end = reader.buffer + reader.end;
    unsigned char* const control = find_control(begin);
    const bool crlf = *control == carriage_return && control + 1 < end && control[1] == line_feed;
    if ((*control == line_feed && control < end) || crlf) {
        line = std::string_view(reinterpret_cast<const char*>(begin),
                                static_cast<std::size_t>(control - begin));
        reader.pos = static_cast<std::size_t>(control - reader.buffer) + (crlf ? 2 : 1);
        return LineResult::line;
    }
    return read_line_by_the_rules(reader, line);
}

}  // namespace vextrel
