/*
 * Feeds configuration lines to parse_area_line and compares its answer, and the record it fills,
 * with what each line should give. The tables all go through check_rows, which hands every line a
 * new record with its three limits preset to 77, so a limit that was reset to 0 can be told from
 * one that was never written. The last test calls the parser directly, as it looks at one path
 * only.
 */
#include "config/area_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace vextrel {
namespace {

// The last three numbers of a row are max, skip and days, which the flags -$m, -$s and -$d set in
// that order.
struct Parsed {
    bool selected;
    std::string echotag;
    std::string path;
    std::uint32_t max;
    std::uint32_t skip;
    std::uint16_t days;
};

struct Row {
    const char* line;
    Parsed expect;
};

// Checks every field of the record where the line is selected, since only
// then is it used; with `untouched`, checks that the record kept its
// earlier contents.
void check_rows(std::initializer_list<Row> rows, bool untouched = false) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        AreaSettings area;
        area.max = area.skip = 77;
        area.days = 77;
        const bool selected = parse_area_line(row.line, area);
        EXPECT_EQ(selected, row.expect.selected);
        if (!selected && !untouched)
            continue;
        EXPECT_EQ(area.echotag, row.expect.echotag);
        EXPECT_EQ(area.path, row.expect.path);
        EXPECT_EQ(area.max, row.expect.max);
        EXPECT_EQ(area.skip, row.expect.skip);
        EXPECT_EQ(area.days, row.expect.days);
    }
}

TEST(ParseAreaLine, KeywordsMatchWithoutRegardToCase) {
    check_rows({
        {"EchoArea MY.ECHO c:\\msgs\\myecho -$ -$m200 -$d30",
         {true, "MY.ECHO", "c:\\msgs\\myecho", 200, 0, 30}},
        {"echoarea A p -$m1", {true, "A", "p", 1, 0, 0}},
        {"ECHOAREA A p -$m1", {true, "A", "p", 1, 0, 0}},
        {"NetArea NET p -$s2", {true, "NET", "p", 0, 2, 0}},
        {"bAdArEa BAD p -$d3", {true, "BAD", "p", 0, 0, 3}},
        {"DupeArea DUPES p -$", {true, "DUPES", "p", 0, 0, 0}},
        {"   EchoArea   A    p    -$m4", {true, "A", "p", 4, 0, 0}},
    });
}

TEST(ParseAreaLine, OtherLinesAreNotSelectedAndLeaveTheRecordAlone) {
    // The keyword has to match as a whole token with something after it, so EchoAreas, "Echo Area"
    // and a bare EchoArea all fail. The Latin-1 literal is split in two because the c after \xC9
    // would otherwise be read as another hex digit.
    check_rows({
        {"; EchoArea A p -$m1", {false, "", "", 77, 77, 77}},
        {"LocalArea A p -$m1", {false, "", "", 77, 77, 77}},
        {"EchoAreas A p -$m1", {false, "", "", 77, 77, 77}},
        {"EchoArea", {false, "", "", 77, 77, 77}},
        {"Echo Area A p -$m1", {false, "", "", 77, 77, 77}},
        {"", {false, "", "", 77, 77, 77}},
        // Only A to Z fold: a Latin-1 capital is not a letter here.
        {"\xC9""choArea A p -$m1", {false, "", "", 77, 77, 77}},
    }, true);
}

TEST(ParseAreaLine, SelectionNeedsADollarFlagAndNoExclusion) {
    // Without `untouched`, check_rows compares only the return value for the rows that are not
    // selected; their tag, path and limits are not looked at. An exclusion counts on either side
    // of the -$ flag, and -0x excludes as -0 does.
    check_rows({
        {"EchoArea A p", {false, "A", "p", 0, 0, 0}},
        {"EchoArea A p -f -p", {false, "A", "p", 0, 0, 0}},
        {"EchoArea A p -$m5 -0", {false, "A", "p", 5, 0, 0}},
        {"EchoArea A p -0 -$m5", {false, "A", "p", 5, 0, 0}},
        {"EchoArea A p -0x -$", {false, "A", "p", 0, 0, 0}},
        // A bare -$ selects the area and resets all three limits.
        {"EchoArea A p -$", {true, "A", "p", 0, 0, 0}},
        {"EchoArea A p -$x", {true, "A", "p", 0, 0, 0}},
        // The flag letters are case-sensitive: -$M selects but sets nothing.
        {"EchoArea A p -$M500 -$S5 -$D9", {true, "A", "p", 0, 0, 0}},
        {"EchoArea A p -f -$m9 -x", {true, "A", "p", 9, 0, 0}},
        {"EchoArea A p -", {false, "A", "p", 0, 0, 0}},
    });
}

TEST(ParseAreaLine, FlagRunEndsAtFirstTokenNotBeginningWithDash) {
    // In the second row the word ends the run, so neither -$s6 nor -0 is seen and the area stays
    // selected with skip at 0. Where a flag is repeated the last one wins: -$d9 -$s8 -$d7 leaves
    // days at 7.
    check_rows({
        {"EchoArea A p extra -$m5", {false, "A", "p", 0, 0, 0}},
        {"EchoArea A p -$m5 word -$s6 -0", {true, "A", "p", 5, 0, 0}},
        // Tag and path are the first two tokens, whatever they look like.
        {"EchoArea A -$m5", {false, "A", "-$m5", 0, 0, 0}},
        {"EchoArea -$m5", {false, "-$m5", "", 0, 0, 0}},
        {"EchoArea ", {false, "", "", 0, 0, 0}},
        {"EchoArea A p -$m1 -$m2 -$m3", {true, "A", "p", 3, 0, 0}},
        {"EchoArea A p -$d9 -$s8 -$d7", {true, "A", "p", 0, 8, 7}},
    });
}

TEST(ParseAreaLine, ValuesReadAsWrappingDecimals) {
    // Limits wrap at the width of their field: 99999999999 less 23 times 2^32 is 1215752191, and
    // 70000 less 65536 is 4464 for the 16-bit days. In "-$s 5 -$m 7" the 5 is both the value of
    // -$s and the word that ends the flags, so max stays 0.
    check_rows({
        {"EchoArea A p -$m0", {true, "A", "p", 0, 0, 0}},
        {"EchoArea A p -$m+12", {true, "A", "p", 12, 0, 0}},
        {"EchoArea A p -$m12abc", {true, "A", "p", 12, 0, 0}},
        {"EchoArea A p -$mabc", {true, "A", "p", 0, 0, 0}},
        {"EchoArea A p -$m-1", {true, "A", "p", 4294967295u, 0, 0}},
        {"EchoArea A p -$m4294967295", {true, "A", "p", 4294967295u, 0, 0}},
        {"EchoArea A p -$m4294967296", {true, "A", "p", 0, 0, 0}},
        {"EchoArea A p -$m99999999999", {true, "A", "p", 1215752191u, 0, 0}},
        {"EchoArea A p -$d70000", {true, "A", "p", 0, 0, 4464}},
        {"EchoArea A p -$d65535", {true, "A", "p", 0, 0, 65535}},
        {"EchoArea A p -$d-1", {true, "A", "p", 0, 0, 65535}},
        {"EchoArea A p -$s-5", {true, "A", "p", 0, 4294967291u, 0}},
        // A value may read past its token: over blanks, and a '-' as sign.
        {"EchoArea A p -$m 200", {true, "A", "p", 200, 0, 0}},
        {"EchoArea A p -$m -$s5", {true, "A", "p", 0, 5, 0}},
        {"EchoArea A p -$m -5", {true, "A", "p", 4294967291u, 0, 0}},
        {"EchoArea A p -$m\r7", {true, "A", "p", 7, 0, 0}},
        {"EchoArea A p -$m --5", {true, "A", "p", 0, 0, 0}},
        // The number taken from the next word, which then ends the flags.
        {"EchoArea A p -$m 2:250/1", {true, "A", "p", 2, 0, 0}},
        {"EchoArea A p -$s 5 -$m 7", {true, "A", "p", 0, 5, 0}},
        {"EchoArea A p -$m-5", {true, "A", "p", 4294967291u, 0, 0}},
    });
}

TEST(ParseAreaLine, LongTagIsCutTo39AndPathStillFound) {
    const std::string tag(45, 'T');
    // The line pointers refer to temporary strings, which live until check_rows returns; a list
    // stored in a variable first would leave them dangling.
    check_rows({
        {("EchoArea " + tag + " msgs/p -$m1").c_str(),
         {true, std::string(39, 'T'), "msgs/p", 1, 0, 0}},
        {("EchoArea " + std::string(39, 'U') + " q -$").c_str(),
         {true, std::string(39, 'U'), "q", 0, 0, 0}},
    });
}

TEST(ParseAreaLine, LongPathIsKeptWhole) {
    const std::string path(600, 'p');
    AreaSettings area;
    ASSERT_TRUE(parse_area_line("EchoArea A " + path + " -$", area));
    EXPECT_EQ(area.path, path);
}

}  // namespace
}  // namespace vextrel
