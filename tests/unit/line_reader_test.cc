/*
 * Feeds configuration text to LineReader and compares the lines it delivers, and the way reading
 * ends, with the expected ones. The helpers put the same bytes behind different sources: memory,
 * one byte at a time, or a real file. Each passes its source to read_all, which closes the list
 * with a marker, so one vector comparison covers both the text and the ending. Cases about the
 * length bound, and the one on a long comment, call the reader directly, because they check single
 * calls.
 */
#include "config/line_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "config/area_line.h"
#include "config/config_scan.h"
#include "long_lines.h"
#include "memory_source.h"
#include "temp_dir.h"

namespace vextrel {
namespace {

using namespace std::string_literals;

// All lines of `source`, then "<eof>" or "<error>".
std::vector<std::string> read_all(ByteSource& source) {
    LineReader reader(source);
    std::vector<std::string> lines;
    for (;;) {
        std::string_view line;
        switch (reader.read_config_line(line)) {
        case LineResult::line:
            // Copied into a string at once, so the result does not depend on the view after the
            // next read.
            lines.emplace_back(line);
            continue;
        case LineResult::end_of_file:
            lines.emplace_back("<eof>");
            return lines;
        case LineResult::read_error:
            lines.emplace_back("<error>");
            return lines;
        }
    }
}

std::vector<std::string> read_bytes(const std::string& bytes,
                                    std::size_t fail_after = static_cast<std::size_t>(-1)) {
    // The default limit is the largest std::size_t, beyond the end of any text here, so reading
    // then ends at the end of the bytes and not in an error.
    testing::MemorySource source(bytes.data(), bytes.size(), fail_after);
    return read_all(source);
}

// Delivers its bytes one at a time, so that every byte is the last of a
// block the reader gets.
class TrickleSource : public ByteSource {
  public:
    explicit TrickleSource(const std::string& bytes) : bytes_(bytes) {}
    bool read(unsigned char* bytes, std::size_t size, std::size_t& count) override {
        // A count of 0 with a true return is the end of the file, not an error. Testing size keeps
        // the write below out of an empty buffer.
        count = next_ < bytes_.size() && size > 0 ? 1 : 0;
        if (count == 1)
            bytes[0] = static_cast<unsigned char>(bytes_[next_++]);
        return true;
    }

  private:
    // A reference, so the string must outlive the source; in read_trickled the caller's string
    // does.
    const std::string& bytes_;
    std::size_t next_ = 0;
};

std::vector<std::string> read_trickled(const std::string& bytes) {
    TrickleSource source(bytes);
    return read_all(source);
}

// Through the configuration file itself, as a run reads it.
std::vector<std::string> read_through_file(const std::string& bytes) {
    testing::TempDir dir;
    testing::write_file(dir / "Squish.cfg", bytes);
    FileSource source;
    // EXPECT, since gtest's ASSERT macros return without a value and cannot be used in a function
    // that returns a vector.
    EXPECT_TRUE(source.file.open(dir / "Squish.cfg"));
    return read_all(source);
}

struct Row {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
};

TEST(ReadConfigLine, AppliesTheConfigurationTextRules) {
    // Literals are split after \x1A where a hex digit follows, or the escape would swallow it. The
    // s suffix keeps bytes after a zero, which a plain literal would lose on becoming a
    // std::string.
    const Row rows[] = {
        {"plain lines", "one\ntwo\n", {"one", "two", "<eof>"}},
        {"no final line feed", "one\ntwo", {"one", "two", "<eof>"}},
        {"empty file", "", {"<eof>"}},
        {"empty lines are lines", "\n\nx\n", {"", "", "x", "<eof>"}},
        {"CR LF reads as LF", "one\r\ntwo\r\n", {"one", "two", "<eof>"}},
        {"lone CR is dropped", "a\rb\n", {"ab", "<eof>"}},
        // The byte after a dropped CR is not examined again.
        {"CR CR LF keeps one CR", "a\r\r\nb\n", {"a\r", "b", "<eof>"}},
        {"CR at end of file", "a\r", {"a", "<eof>"}},
        {"tabs become blanks", "\tEchoArea\tA\tp\n", {" EchoArea A p", "<eof>"}},
        {"0x1A at line start ends the file", "one\n\x1Atwo\n", {"one", "<eof>"}},
        {"0x1A as the only byte", "\x1A", {"<eof>"}},
        {"0x1A at end of file", "one\n\x1A", {"one", "<eof>"}},
        {"0x1A mid-line splits the line", "ab\x1A" "cd\n", {"ab", "cd", "<eof>"}},
        {"0x1A after a dropped CR", "ab\r\x1A" "cd\n", {"ab", "cd", "<eof>"}},
        {"CR before 0x1A at line start", "\r\x1A" "ab\n", {"<eof>"}},
        {"zero byte ends the text", "ab\0cd\tx\n"s, {"ab", "<eof>"}},
        {"line of a zero byte only", "\0\nx\n"s, {"", "x", "<eof>"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(read_bytes(row.bytes), row.lines);
        // The same rows must hold wherever a block ends: here each CR is separated from the byte
        // that decides its effect.
        EXPECT_EQ(read_trickled(row.bytes), row.lines);
        EXPECT_EQ(read_through_file(row.bytes), row.lines);
    }
}

TEST(ReadConfigLine, ReadErrorIsNotTheEndOfTheFile) {
    const std::string bytes = "one\ntwo\nthree\n";
    EXPECT_EQ(read_bytes(bytes, 0), (std::vector<std::string>{"<error>"}));
    // A line complete before the error is still delivered; a cut one is not.
    EXPECT_EQ(read_bytes(bytes, 4), (std::vector<std::string>{"one", "<error>"}));
    // Six bytes are "one\n" and "tw": the cut "tw" is not delivered. Eight bytes complete "two\n",
    // so it is.
    EXPECT_EQ(read_bytes(bytes, 6), (std::vector<std::string>{"one", "<error>"}));
    EXPECT_EQ(read_bytes(bytes, 8), (std::vector<std::string>{"one", "two", "<error>"}));
    // A carriage return just before the error ends no line.
    EXPECT_EQ(read_bytes("ab\rcd\n", 3), (std::vector<std::string>{"<error>"}));
}

TEST(ReadConfigLine, LongLinesArriveWhole) {
    // Lines long enough to have crossed the old 1023-byte pieces and the
    // reader's own 64 KiB blocks.
    const std::size_t lengths[] = {1022, 1023, 1024, 1025, 65535, 65536, 65537, 3 * 1024 * 1024};
    for (std::size_t length : lengths) {
        SCOPED_TRACE(length);
        const std::string long_line(length, 'x');
        // With 65535 characters the CR is byte 65536, the last of the first 64 KiB block, and its
        // LF opens the next.
        const std::vector<std::string> expect{long_line, "next", "<eof>"};
        EXPECT_EQ(read_bytes(long_line + "\r\nnext\n"), expect);
        EXPECT_EQ(read_through_file(long_line + "\r\nnext\n"), expect);
    }
}

// The same byte without end, as /dev/zero gives zeros.
class EndlessSource : public ByteSource {
  public:
    explicit EndlessSource(char byte) : byte_(byte) {}
    // Fills whatever is asked for and never reports an end, so only the reader's own bound can
    // stop a line.
    bool read(unsigned char* bytes, std::size_t size, std::size_t& count) override {
        std::memset(bytes, byte_, size);
        count = size;
        return true;
    }

  private:
    char byte_;
};

TEST(ReadConfigLine, LineLongerThanTheBoundEndsAsMemoryRunningOut) {
    constexpr std::size_t bound = 200000;  // more than three of the reader's blocks
    // Printable bytes are taken in runs, zero bytes one at a time.
    for (const char byte : {'x', '\0'}) {
        SCOPED_TRACE(static_cast<int>(byte));
        EndlessSource endless(byte);
        LineReader reader(endless, bound);
        std::string_view line;
        // For zero bytes the text would already have ended at the first one, so the bound must
        // also count bytes that are not delivered, or this call would never return.
        EXPECT_THROW(reader.read_config_line(line), std::bad_alloc);
    }
    const std::string at_bound(bound, 'x');
    for (const std::string& text : {at_bound, at_bound + "y"}) {
        SCOPED_TRACE(text.size());
        const std::string bytes = text + "\nnext\n";
        testing::MemorySource source(bytes.data(), bytes.size());
        LineReader reader(source, bound);
        std::string_view line;
        // The bound is inclusive: 200000 characters pass, 200001 throw. The line feed does not
        // count towards it.
        if (text.size() > bound) {
            EXPECT_THROW(reader.read_config_line(line), std::bad_alloc);
            continue;
        }
        ASSERT_EQ(reader.read_config_line(line), LineResult::line);
        EXPECT_EQ(line, text);
        // The bound holds for each line, not for the whole input: this read takes the total past
        // 200000 and still succeeds.
        ASSERT_EQ(reader.read_config_line(line), LineResult::line);
        EXPECT_EQ(line, "next");
    }
}

TEST(ReadConfigLine, CarriageReturnAtBlockBoundary) {
    // The byte after a CR sits in the next block the file gives; one 64 KiB
    // block is what a run reads at a time.
    for (const std::size_t before : {std::size_t{1}, std::size_t{64 * 1024 - 1}}) {
        SCOPED_TRACE(before);
        const std::string bytes = std::string(before, 'a') + "\r\r\nb\r\x1A" "c\n";
        // With 65535 letters the first CR is the last byte of a block and is dropped. The second
        // opens the next block and is kept as text. Later the 0x1A follows a dropped CR in
        // mid-line, so it ends "b" and "c" is still read.
        const std::vector<std::string> expect{std::string(before, 'a') + "\r", "b", "c", "<eof>"};
        EXPECT_EQ(read_through_file(bytes), expect);
        EXPECT_EQ(read_trickled(bytes), expect);
    }
}

TEST(ReadConfigLine, FlagAcrossByte1023IsReadAsWritten) {
    const std::string line = testing::line_with_flag_across_1023("A", "p");
    for (const auto& lines : {read_bytes(line + "\n"), read_through_file(line + "\n")}) {
        // The area line and the "<eof>" marker; a line delivered in pieces would give more
        // entries.
        ASSERT_EQ(lines.size(), 2u);
        AreaSettings area;
        ASSERT_TRUE(parse_area_line(lines[0], area));
        EXPECT_EQ(area.max, 200u);
        EXPECT_EQ(area.days, 30u);
    }
}

TEST(ReadConfigLine, TailOfLongCommentIsNotAnAreaLine) {
    const std::string line = testing::comment_with_area_line_after_1023() + "\n";
    testing::MemorySource source(line.data(), line.size());
    LineReader reader(source);
    std::string_view text;
    ASSERT_EQ(reader.read_config_line(text), LineResult::line);
    AreaSettings area;
    EXPECT_FALSE(parse_area_line(text, area));
    // Nothing of the comment is left over to come back as a line of its own.
    EXPECT_EQ(reader.read_config_line(text), LineResult::end_of_file);
}

}  // namespace
}  // namespace vextrel
