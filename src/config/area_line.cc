#include "config/area_line.h"

#include <cstdint>

#include "common/text_copy.h"

namespace vextrel {
namespace {

// The position of the first byte at or after `pos` that is not a blank.
std::size_t skip_blanks(std::string_view line, std::size_t pos) {
    while (pos < line.size() && line[pos] == ' ')
        ++pos;
    return pos;
}

// The token that starts at `pos`: up to the next blank or the end of the
// line, and empty at the end of the line.
std::string_view token_at(std::string_view line, std::size_t pos) {
    return line.substr(pos, line.find(' ', pos) - pos);
}

char lower_case(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only A to Z are folded onto a to z.
bool is_area_keyword(std::string_view token) {
    for (const std::string_view keyword : {"echoarea", "netarea", "badarea", "dupearea"}) {
        if (token.size() != keyword.size())
            continue;
        std::size_t same = 0;
        while (same < token.size() && lower_case(token[same]) == keyword[same])
            ++same;
        if (same == token.size())
            return true;
    }
    return false;
}

bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The value of the decimal number at the start of `text`: white space, an
// optional sign, then digits. The arithmetic wraps in 32 bits, so a
// negative number is stored as its two's complement.
std::uint32_t decimal_value(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size() && is_space(text[pos]))
        ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    std::uint32_t value = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos)
        value = value * 10u + static_cast<std::uint32_t>(text[pos] - '0');
    return negative ? 0u - value : value;
}

}  // namespace

bool parse_area_line(std::string_view line, AreaSettings& area) {
    std::size_t pos = skip_blanks(line, 0);
    const std::string_view keyword = token_at(line, pos);
    pos += keyword.size();
    // A keyword must have a blank after it, even when nothing follows.
    if (!is_area_keyword(keyword) || pos == line.size())
        return false;
    pos = skip_blanks(line, pos);
    const std::string_view tag = token_at(line, pos);
    pos = skip_blanks(line, pos + tag.size());
    const std::string_view path = token_at(line, pos);
    pos = skip_blanks(line, pos + path.size());

    area.max = 0;
    area.skip = 0;
    area.days = 0;
    bool dollar_flag = false;
    for (std::string_view flag = token_at(line, pos); flag.substr(0, 1) == "-";
         flag = token_at(line, pos)) {
        if (flag.substr(0, 2) == "-0")
            return false;  // excluded, whatever else the line holds
        if (flag.substr(0, 2) == "-$") {
            dollar_flag = true;
            // The number starts right after the letter, and may come from
            // the words after the flag.
            const char letter = flag.size() > 2 ? flag[2] : '\0';
            if (letter == 'm')
                area.max = decimal_value(line.substr(pos + 3));
            else if (letter == 's')
                area.skip = decimal_value(line.substr(pos + 3));
            else if (letter == 'd')
                area.days = static_cast<std::uint16_t>(decimal_value(line.substr(pos + 3)));
        }
        pos = skip_blanks(line, pos + flag.size());
    }
    if (!dollar_flag)
        return false;
    // Only a selected area's tag and path are ever used.
    copy_counted(area.echotag, tag, echotag_size - 1);
    area.path.assign(path);
    return true;
}

}  // namespace vextrel
