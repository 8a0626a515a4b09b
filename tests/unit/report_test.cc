#include "driver/report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include "temp_dir.h"

namespace vextrel {
namespace {

// A report whose output and error streams are files in a folder of the
// case's own. Not std::tmpfile(): Windows' C library makes its files under
// names that cases side by side can both choose, and then gives one of
// them none.
class ReportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(out_, nullptr);
        ASSERT_NE(err_, nullptr);
    }
    ~ReportTest() override {
        if (out_ != nullptr)
            std::fclose(out_);
        if (err_ != nullptr)
            std::fclose(err_);
    }

    testing::TempDir dir_;
    std::FILE* out_ = std::fopen((dir_ / "out").c_str(), "w+b");
    std::FILE* err_ = std::fopen((dir_ / "err").c_str(), "w+b");
    Report report_{out_, err_};
};

AreaSettings area_with(std::uint32_t max, std::uint32_t skip, std::uint16_t days,
                       const std::string& echotag, const std::string& path) {
    AreaSettings area;
    area.max = max;
    area.skip = skip;
    area.days = days;
    std::strncpy(area.echotag, echotag.c_str(), echotag_size - 1);
    area.path = path;
    return area;
}

TEST_F(ReportTest, AreaLineIsTheLineOfItsFormat) {
    const std::uint32_t counts[] = {0, 7, 99, 999, 1000, 9999, 10000, 123456, 4294967295u};
    const std::uint16_t days[] = {0, 9, 9999, 10000, 65535};
    const std::size_t tag_lengths[] = {0, 1, 24, 25, 26, 39};
    std::string expect;
    char line[160];
    for (const std::uint32_t count : counts)
        for (const std::uint16_t day : days)
            for (const std::size_t tag_length : tag_lengths) {
                const std::string tag(tag_length, 'E');
                report_.area(area_with(count, count / 3, day, tag, "msgs/p"), UpdateResult::updated);
                std::snprintf(line, sizeof line, "%4lu %4lu %4u %-25s %s\n",
                              static_cast<unsigned long>(count),
                              static_cast<unsigned long>(count / 3), static_cast<unsigned>(day),
                              tag.c_str(), "msgs/p");
                expect += line;
            }
    report_.send();
    EXPECT_EQ(testing::contents(out_), expect);
}

TEST_F(ReportTest, AreaLinesAndMessages) {
    struct Row {
        AreaSettings area;
        UpdateResult result;
        const char* line;
    };
    const std::string tag_30(30, 'T');
    const Row rows[] = {
        {area_with(200, 0, 30, "MY.ECHO", "c:\\msgs\\myecho"), UpdateResult::updated,
         " 200    0   30 MY.ECHO                   c:\\msgs\\myecho\n"},
        // Wide values and long tags take the room they need.
        {area_with(4294967295u, 12345, 65535, tag_30, "a"), UpdateResult::updated,
         "4294967295 12345 65535 TTTTTTTTTTTTTTTTTTTTTTTTTTTTTT a\n"},
        {area_with(1, 2, 3, std::string(25, 'X'), "p"), UpdateResult::updated,
         "   1    2    3 XXXXXXXXXXXXXXXXXXXXXXXXX p\n"},
        {area_with(1, 2, 3, "%s%n", "%s%n"), UpdateResult::updated,
         "   1    2    3 %s%n                      %s%n\n"},
        {area_with(1, 2, 3, "T", "msgs/gone"), UpdateResult::not_found,
         "Error: cannot find msgs/gone\n"},
        {area_with(1, 2, 3, "T", "msgs/short"), UpdateResult::not_read,
         "Error: cannot read msgs/short\n"},
        {area_with(1, 2, 3, "T", "msgs/full"), UpdateResult::not_written,
         "Error: cannot write msgs/full\n"},
        {area_with(1, 2, 3, "T", "msgs/busy"), UpdateResult::not_locked,
         "Error: cannot lock msgs/busy\n"},
    };
    std::string expect;
    for (const Row& row : rows) {
        report_.area(row.area, row.result);
        expect += row.line;
    }
    report_.send();
    EXPECT_EQ(testing::contents(out_), expect);
    EXPECT_EQ(testing::contents(err_), "");
}

TEST_F(ReportTest, CommandLineErrorGoesToTheErrorStreamAlone) {
    report_.invalid_command_line();
    EXPECT_EQ(testing::contents(out_), "");
    EXPECT_EQ(testing::contents(err_), "\nInvalid parameter on command line !\n\n");
}

#ifndef _WIN32  // Windows has no device that refuses every write
TEST(Report, FlushTellsWhetherTheReportWasWritten) {
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    Report report(full, stderr);
    report.done();
    EXPECT_FALSE(report.flush());
    std::fclose(full);

    std::FILE* file = std::tmpfile();
    Report written(file, stderr);
    written.done();
    EXPECT_TRUE(written.flush());
    std::fclose(file);
}
#endif

#ifdef __GLIBC__  // a stream of the test's own making
// A line lost on the way, with every write after it taken: the last flush
// itself succeeds, as it does on a pipe that was full a moment and then
// read, and still the report was not written whole.
TEST(Report, WriteThatFailedEarlierIsNotAWrittenReport) {
    struct Sink {
        int writes = 0;
        std::string taken;
    } sink;
    cookie_io_functions_t calls{};
    calls.write = [](void* cookie, const char* bytes, std::size_t size) -> ssize_t {
        Sink& to = *static_cast<Sink*>(cookie);
        if (to.writes++ == 0)
            return -1;
        to.taken.append(bytes, size);
        return static_cast<ssize_t>(size);
    };
    std::FILE* out = fopencookie(&sink, "w", calls);
    ASSERT_NE(out, nullptr);
    // Unbuffered: each text goes to the sink as it is written.
    ASSERT_EQ(std::setvbuf(out, nullptr, _IONBF, 0), 0);
    Report report(out, stderr);
    report.out_of_memory();
    report.send();
    report.done();
    report.send();
    EXPECT_NE(sink.taken.find("\ndone.\n"), std::string::npos) << "the later write was lost too";
    EXPECT_FALSE(report.flush());
    std::fclose(out);
}
#endif

// The lines the report holds, and a line longer than it holds, which it
// writes at once: every line comes whole and in its order, with the writer
// and without one.
TEST(Report, LineLongerThanTheReportHoldsComesInItsOrder) {
    const std::string long_path(3 * batch_bytes, 'p');
    for (const bool writer : {false, true}) {
        SCOPED_TRACE(writer ? "with the writer" : "without a writer");
        testing::TempDir dir;
        std::FILE* out = std::fopen((dir / "out").c_str(), "w+b");
        ASSERT_NE(out, nullptr);
        std::string expect;
        {
            Report report(out, stderr);
            if (writer) {
                report.banner();
                expect = testing::contents(out);
            }
            for (int i = 0; i < 3; ++i) {
                report.area(area_with(1, 2, 3, "T", "short"), UpdateResult::updated);
                report.area(area_with(1, 2, 3, "T", long_path), UpdateResult::not_found);
                expect += "   1    2    3 T                         short\n"
                          "Error: cannot find " + long_path + "\n";
            }
            report.send();
            EXPECT_TRUE(report.flush());
        }
        EXPECT_EQ(testing::contents(out), expect);
        std::fclose(out);
    }
}

// With its writer, the report writes each line handed over without another
// call, and the banner at once.
TEST(Report, WriterWritesEachLineWithoutBeingAsked) {
    testing::TempDir dir;
    std::FILE* out = std::fopen((dir / "out").c_str(), "wb");
    ASSERT_NE(out, nullptr);
    Report report(out, stderr);
    report.banner();
    const std::string banner = testing::read_file(dir / "out");
    EXPECT_NE(banner.find("Max Skip Days"), std::string::npos) << "the banner waited";
    std::string expect = banner;
    for (int i = 0; i < 3; ++i) {
        // Not "A" + std::to_string(i): GCC 12 at -O3 warns of an overlap
        // in it that cannot be.
        char tag[8];
        std::snprintf(tag, sizeof tag, "A%d", i);
        report.area(area_with(7, 0, 0, tag, "p"), UpdateResult::updated);
        char line[80];
        std::snprintf(line, sizeof line, "%4d %4d %4d %-25s %s\n", 7, 0, 0, tag, "p");
        expect += line;
        // Read back until it is there, or for a minute, far past any wait
        // of the report's.
        for (int looked = 0; testing::read_file(dir / "out") != expect && looked < 60000; ++looked)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(testing::read_file(dir / "out"), expect) << "the writer did not write the line";
    }
    EXPECT_TRUE(report.flush());
    std::fclose(out);
}

#ifndef _WIN32
// A reader that takes nothing for a while holds the report back, and loses
// nothing of it: many times what the report holds comes through, in order,
// once it reads.
TEST(Report, ReaderThatTakesNothingForAWhileLosesNothing) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
#ifdef F_SETPIPE_SZ
    (void)fcntl(ends[1], F_SETPIPE_SZ, 4096);
#endif
    std::FILE* out = fdopen(ends[1], "w");
    ASSERT_NE(out, nullptr);
    std::string expect;
    std::string read_back;
    {
        Report report(out, stderr);
        report.banner();
        std::thread reporter([&] {
            for (int i = 0; i < 20000; ++i)
                report.area(area_with(static_cast<std::uint32_t>(i), 0, 0, "T", "msgs/p"),
                            UpdateResult::updated);
            EXPECT_TRUE(report.flush());
            std::fclose(out);
        });
        for (int i = 0; i < 20000; ++i) {
            char line[80];
            std::snprintf(line, sizeof line, "%4d    0    0 T                         msgs/p\n", i);
            expect += line;
        }
        // Nothing is read until the first write is in the pipe, which holds
        // one page: the writer waits in its writes, and the report fills
        // behind it, over and over.
        for (int in_pipe = 0; in_pipe == 0; std::this_thread::yield())
            ASSERT_EQ(ioctl(ends[0], FIONREAD, &in_pipe), 0);
        char bytes[4096];
        for (ssize_t got; (got = read(ends[0], bytes, sizeof bytes)) > 0;)
            read_back.append(bytes, static_cast<std::size_t>(got));
        reporter.join();
    }
    close(ends[0]);
    ASSERT_GT(read_back.size(), expect.size());
    EXPECT_TRUE(read_back.substr(read_back.size() - expect.size()) == expect);
}
#endif

}  // namespace
}  // namespace vextrel
