#include "config/area_line.h"

#include <algorithm>
#include <cstdint>

#include "common/text_copy.h"

namespace vextrel {
namespace {

// Lower-case forms, each with the blank that must follow the keyword.
constexpr std::string_view area_keywords[] = {"echoarea ", "netarea ", "badarea ", "dupearea "};

char fold_case(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool starts_with_keyword(std::string_view text, std::string_view keyword) {
    if (text.size() < keyword.size())
        return false;
    for (std::size_t i = 0; i < keyword.size(); ++i)
        if (fold_case(text[i]) != keyword[i])
            return false;
    return true;
}

std::size_t skip_blanks(std::string_view line, std::size_t pos) {
    while (pos < line.size() && line[pos] == ' ')
        ++pos;
    return pos;
}

std::size_t token_end(std::string_view line, std::size_t pos) {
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
    const std::string_view text = line.substr(pos);
    if (std::none_of(std::begin(area_keywords), std::end(area_keywords),
                     [&](std::string_view keyword) { return starts_with_keyword(text, keyword); }))
        return false;
    pos = skip_blanks(line, token_end(line, pos));

    const std::size_t tag_end = token_end(line, pos);
    copy_counted(area.echotag, line.substr(pos, tag_end - pos), echotag_size - 1);
    pos = skip_blanks(line, tag_end);

    const std::size_t path_end = token_end(line, pos);
    area.path.assign(line.substr(pos, path_end - pos));
    pos = skip_blanks(line, path_end);

    area.max = 0;
    area.skip = 0;
    area.days = 0;
    bool dollar_flag = false;
    bool excluded = false;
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
            excluded = true;
            break;
        default:
            break;
        }
        pos = skip_blanks(line, token_end(line, pos));
    }
    return dollar_flag && !excluded;
}

}  // namespace vextrel
