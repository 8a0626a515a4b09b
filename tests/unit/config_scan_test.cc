/*
 * Drives ConfigScanner over configuration text from memory and from real files. Bytes or a file
 * are given to the scanner first, then next_area is called until it reports the end or a read
 * error. scan_all runs that loop and records the outcome as a list of paths with a closing mark,
 * so one comparison covers both the areas and the way the scan ended.
 */
#include "config/config_scan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "memory_source.h"
#include "temp_dir.h"

namespace vextrel {
namespace {

// The paths of the areas `scanner` yields, then "<eof>" or "<error>".
std::vector<std::string> scan_all(ConfigScanner& scanner) {
    std::vector<std::string> steps;
    AreaSettings area;
    for (;;) {
        switch (scanner.next_area(area)) {
        case ScanStep::area:
            steps.push_back(area.path);
            continue;
        case ScanStep::end_of_file:
            steps.emplace_back("<eof>");
            return steps;
        case ScanStep::read_error:
            steps.emplace_back("<error>");
            return steps;
        }
    }
}

// Only A and D are selected: B has no -$ flag, and the -0 on C excludes it despite its -$s2.
const std::string cfg =
    "; comment\n"
    "EchoArea A msgs/a -$m1\n"
    "EchoArea B msgs/b\n"
    "NetArea C msgs/c -$s2 -0\n"
    "DupeArea D msgs/d -$\n";

TEST(ConfigScanner, YieldsTheSelectedAreasThenTellsEndFromReadError) {
    struct Row {
        const char* name;
        std::size_t fail_after;
        std::vector<std::string> steps;
    };
    // The largest size_t lies beyond the text, so the first row never fails. With cfg.size() - 1
    // only the final newline is lost, yet D is not yielded: a line cut short by a read error does
    // not count as a last line without a newline.
    const Row rows[] = {
        {"read to the end", static_cast<std::size_t>(-1), {"msgs/a", "msgs/d", "<eof>"}},
        {"error after the first area", cfg.find("EchoArea B"), {"msgs/a", "<error>"}},
        {"error in the last line", cfg.size() - 1, {"msgs/a", "<error>"}},
        {"error before anything", 0, {"<error>"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testing::MemorySource source(cfg.data(), cfg.size(), row.fail_after);
        ConfigScanner scanner;
        scanner.scan_bytes(source);
        EXPECT_EQ(scan_all(scanner), row.steps);
    }
}

TEST(ConfigScanner, EachAreaComesWithItsOwnLimits) {
    const std::string text = "EchoArea A a -$m1 -$s2 -$d3\nEchoArea B b -$d4\n";
    testing::MemorySource source(text.data(), text.size());
    ConfigScanner scanner;
    scanner.scan_bytes(source);
    // The same record serves both calls. B sets only days, so its max and skip must come back as 0
    // and not as the 1 and 2 left from A.
    AreaSettings area;
    ASSERT_EQ(scanner.next_area(area), ScanStep::area);
    EXPECT_EQ(std::string(area.echotag) + " " + area.path, "A a");
    EXPECT_EQ(area.max, 1u);
    EXPECT_EQ(area.skip, 2u);
    EXPECT_EQ(area.days, 3u);
    ASSERT_EQ(scanner.next_area(area), ScanStep::area);
    EXPECT_EQ(std::string(area.echotag) + " " + area.path, "B b");
    EXPECT_EQ(area.max, 0u);
    EXPECT_EQ(area.skip, 0u);
    EXPECT_EQ(area.days, 4u);
    EXPECT_EQ(scanner.next_area(area), ScanStep::end_of_file);
}

TEST(ConfigScanner, OpensTheFileByItsNameOrItsStoredCase) {
    testing::TempDir dir;
    testing::write_file(dir / "SQUISH.CFG", cfg);
    std::filesystem::create_directory(dir / "folder.cfg");
    struct Row {
        std::string name;
        bool opens;
    };
    const Row rows[] = {
        {dir / "SQUISH.CFG", true},
        {dir / "Squish.cfg", true},
        {dir / "missing.cfg", false},
        {dir / "folder.cfg", false},
        {"", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new lookup for each row keeps folders read for one name from answering for the next.
        NameLookup names;
        ConfigScanner scanner;
        ASSERT_EQ(scanner.open(row.name, names), row.opens);
        if (row.opens) {
            EXPECT_EQ(scan_all(scanner), (std::vector<std::string>{"msgs/a", "msgs/d", "<eof>"}));
        }
    }
}

}  // namespace
}  // namespace vextrel
