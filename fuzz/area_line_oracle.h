// What parse_area_line must have found in a line, worked out independently
// from the line's blank-separated tokens. Fuzz targets abort on any
// difference.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "config/area_line.h"

namespace vextrel::fuzzing {

inline void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

inline std::vector<std::string_view> tokens_of(std::string_view line) {
    std::vector<std::string_view> tokens;
    std::size_t pos = 0;
    while (true) {
        while (pos < line.size() && line[pos] == ' ')
            ++pos;
        if (pos == line.size())
            return tokens;
        const std::size_t end = std::min(line.find(' ', pos), line.size());
        tokens.push_back(line.substr(pos, end - pos));
        pos = end;
    }
}

// The number that starts `offset` bytes into token `first`, modulo 2^32 and
// as a count up from zero: white space before it may run over into the
// following tokens, while its sign and digits lie within one token.
inline std::uint64_t number_after(const std::vector<std::string_view>& tokens, std::size_t first,
                                  std::size_t offset) {
    std::string_view text = tokens[first].substr(offset);
    for (std::size_t next = first + 1;; ++next) {
        const std::size_t start = text.find_first_not_of(" \t\n\v\f\r");
        if (start != std::string_view::npos) {
            text = text.substr(start);
            break;
        }
        if (next == tokens.size())
            return 0;
        text = tokens[next];
    }
    const bool negative = text[0] == '-';
    if (text[0] == '-' || text[0] == '+')
        text = text.substr(1);
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = (value * 10 + static_cast<std::uint64_t>(text[i] - '0')) % 0x100000000u;
    return negative ? (0x100000000u - value) % 0x100000000u : value;
}

inline bool is_area_keyword(std::string_view token) {
    std::string folded(token);
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return folded == "echoarea" || folded == "netarea" || folded == "badarea" ||
           folded == "dupearea";
}

/// Parses `line` and checks the result against its tokens.
inline void check_area_line(std::string_view line) {
    AreaSettings area;
    std::strcpy(area.echotag, "untouched");
    area.path = "untouched";
    const bool selected = parse_area_line(line, area);
    require(std::strlen(area.echotag) <= 39, "echotag longer than 39 bytes");

    const std::vector<std::string_view> tokens = tokens_of(line);
    // A keyword must be followed by a blank, even when nothing comes after.
    const bool keyword = !tokens.empty() && is_area_keyword(tokens[0]) &&
                         line.size() > static_cast<std::size_t>(tokens[0].data() - line.data()) +
                                           tokens[0].size();
    if (!keyword) {
        require(!selected, "a line without an area keyword was selected");
        require(std::strcmp(area.echotag, "untouched") == 0 && area.path == "untouched",
                "a line without an area keyword changed the record");
        return;
    }
    const std::string_view tag = tokens.size() > 1 ? tokens[1] : std::string_view();
    const std::string_view path = tokens.size() > 2 ? tokens[2] : std::string_view();

    bool dollar = false;
    bool excluded = false;
    std::uint64_t values[3] = {0, 0, 0};  // max, skip, days, before they are cut to size
    for (std::size_t i = 3; i < tokens.size() && tokens[i][0] == '-'; ++i) {
        dollar = dollar || tokens[i].substr(0, 2) == "-$";
        excluded = excluded || tokens[i].substr(0, 2) == "-0";
        if (tokens[i].substr(0, 2) != "-$" || tokens[i].size() < 3)
            continue;
        const std::size_t letter = std::string_view("msd").find(tokens[i][2]);
        if (letter != std::string_view::npos)
            values[letter] = number_after(tokens, i, 3);
    }
    require(selected == (dollar && !excluded), "selection disagrees with the flag run");
    if (selected) {
        require(std::string_view(area.echotag) == tag.substr(0, 39),
                "echotag is not the tag token");
        require(area.path == path, "path is not the path token");
        require(area.max == values[0] % 0x100000000u, "max is not the -$m number");
        require(area.skip == values[1] % 0x100000000u, "skip is not the -$s number");
        require(area.days == values[2] % 0x10000u, "days is not the -$d number");
    }
}

}  // namespace vextrel::fuzzing
