#include "config/area_line.h"

#include <cstdint>
#include <cstring>

#include "common/text_copy.h"

namespace vextrel {
namespace {

// The eight bytes at `bytes` as a number, the first byte lowest, whatever
// the machine's byte order.
std::uint64_t load_le64(const char* bytes) {
    std::uint64_t value;
    std::memcpy(&value, bytes, sizeof value);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    value = __builtin_bswap64(value);
#endif
    return value;
}

// An area keyword as a line begins with it: the first eight bytes in lower
// case, compared after or-ing `fold` (0x20 at each letter) into the line's,
// then, for the two longer keywords, the blank that must follow.
struct Keyword {
    const char* text;  // nine bytes, the blank included
    std::uint64_t fold;
    std::size_t size;
};

constexpr std::uint64_t letters_8 = 0x2020202020202020u;
constexpr std::uint64_t letters_7 = 0x0020202020202020u;  // the eighth byte is the blank
constexpr Keyword echoarea{"echoarea ", letters_8, 9};
constexpr Keyword netarea{"netarea  ", letters_7, 8};
constexpr Keyword badarea{"badarea  ", letters_7, 8};
constexpr Keyword dupearea{"dupearea ", letters_8, 9};

// The keyword a line's text may begin with, chosen by its first byte.
const Keyword* keyword_for(char first) {
    switch (first | 0x20) {
    case 'e':
        return &echoarea;
    case 'n':
        return &netarea;
    case 'b':
        return &badarea;
    case 'd':
        return &dupearea;
    default:
        return nullptr;
    }
}

// Compares with A to Z folded onto a to z and nothing else folded: for a
// lower-case letter k, (c | 0x20) == k holds only for k and its capital.
bool starts_with_keyword(std::string_view text, const Keyword* keyword) {
    if (keyword == nullptr || text.size() < keyword->size)
        return false;
    if ((load_le64(text.data()) | keyword->fold) != load_le64(keyword->text))
        return false;
    return keyword->size == 8 || text[8] == ' ';
}

std::size_t skip_blanks(std::string_view line, std::size_t pos) {
    while (pos < line.size() && line[pos] == ' ')
        ++pos;
    return pos;
}

std::size_t token_end(std::string_view line, std::size_t pos) {
    // Eight bytes at a time while no blank is among them: a blank is a zero
    // byte of word ^ blanks, and (x - ones) & ~x & highs is non-zero
    // exactly when x has a zero byte.
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    constexpr std::uint64_t blanks = 0x2020202020202020u;
    // The lowest flagged byte is exactly the first zero one; only bytes
    // above it may be flagged wrongly.
    for (; pos + 8 <= line.size(); pos += 8) {
        const std::uint64_t x = load_le64(line.data() + pos) ^ blanks;
        const std::uint64_t zeros = (x - ones) & ~x & highs;
        if (zeros != 0)
            return pos + static_cast<std::size_t>(__builtin_ctzll(zeros)) / 8;
    }
    while (pos < line.size() && line[pos] != ' ')
        ++pos;
    return pos;
}

char byte_at(std::string_view line, std::size_t pos) {
    return pos < line.size() ? line[pos] : '\0';
}

bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The value of the decimal number at `pos`: leading white space, an optional
// sign, then digits. It may read past the end of the flag's own token. The
// arithmetic wraps in 32 bits, so a negative number is its two's complement.
std::uint32_t decimal_value(std::string_view line, std::size_t pos) {
    while (pos < line.size() && is_space(line[pos]))
        ++pos;
    bool negative = false;
    if (pos < line.size() && (line[pos] == '+' || line[pos] == '-')) {
        negative = line[pos] == '-';
        ++pos;
    }
    std::uint32_t value = 0;
    for (; pos < line.size() && line[pos] >= '0' && line[pos] <= '9'; ++pos)
        value = value * 10u + static_cast<std::uint32_t>(line[pos] - '0');
    return negative ? 0u - value : value;
}

}  // namespace

bool parse_area_line(std::string_view line, AreaSettings& area) {
    std::size_t pos = skip_blanks(line, 0);
    if (pos == line.size())
        return false;
    const Keyword* keyword = keyword_for(line[pos]);
    if (!starts_with_keyword(line.substr(pos), keyword))
        return false;
    pos = skip_blanks(line, pos + keyword->size);
    // Selection needs a "-$" flag: most area lines of a configuration have
    // none, and need no further look.
    if (line.find('$', pos) == std::string_view::npos)
        return false;

    const std::size_t tag_begin = pos;
    const std::size_t tag_end = token_end(line, tag_begin);
    const std::size_t path_begin = skip_blanks(line, tag_end);
    const std::size_t path_end = token_end(line, path_begin);
    pos = skip_blanks(line, path_end);

    area.max = 0;
    area.skip = 0;
    area.days = 0;
    bool dollar_flag = false;
    while (byte_at(line, pos) == '-') {
        switch (byte_at(line, pos + 1)) {
        case '$':
            dollar_flag = true;
            switch (byte_at(line, pos + 2)) {
            case 'm':
                area.max = decimal_value(line, pos + 3);
                break;
            case 's':
                area.skip = decimal_value(line, pos + 3);
                break;
            case 'd':
                area.days = static_cast<std::uint16_t>(decimal_value(line, pos + 3));
                break;
            default:
                break;
            }
            break;
        case '0':
            // Excluded whatever else the run holds.
            return false;
        default:
            break;
        }
        pos = skip_blanks(line, token_end(line, pos));
    }
    if (!dollar_flag)
        return false;
    // Only a selected area's tag and path are ever used.
    copy_counted(area.echotag, line.substr(tag_begin, tag_end - tag_begin), echotag_size - 1);
    area.path.assign(line.substr(path_begin, path_end - path_begin));
    return true;
}

}  // namespace vextrel
