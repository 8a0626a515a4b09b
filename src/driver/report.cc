#include "driver/report.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>

namespace vextrel {
namespace {

constexpr std::size_t longest_number = 20;  // the digits of the largest unsigned long

// Writes `count` blanks at `at`; returns the end.
char* blanks(char* at, std::ptrdiff_t count) {
    for (; count > 0; --count)
        *at++ = ' ';
    return at;
}

// Writes `value` at `at` right-aligned in four columns, or in as many as it
// needs, as printf's "%4lu" does; returns the end.
char* number(char* at, unsigned long value) {
    char digits[longest_number];
    const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    at = blanks(at, 4 - (end - digits));
    return std::copy(static_cast<const char*>(digits), end, at);
}

}  // namespace

void Report::invalid_command_line() {
    std::fputs("\nInvalid parameter on command line !\n\n", err_);
}

void Report::banner() {
    std::fprintf(out_,
                 "\n\nVextrel ver. %01d.%02d - writes Squish area limits into message base "
                 "headers\n\n\n",
                 VEXTREL_VERSION_MAJOR, VEXTREL_VERSION_MINOR);
    std::fputs(" Max Skip Days Echotag                   Path\n\n", out_);
}

void Report::area(const AreaSettings& area, UpdateResult result) {
    const char* path = area.path.c_str();
    switch (result) {
    case UpdateResult::updated:
    {
        // The line of the format "%4lu %4lu %4u %-25s %s\n". It is put
        // together here because printf's reading of the format took a tenth
        // of a run over cached files.
        char line[3 * (longest_number + 1) + echotag_size + 1];
        char* at = number(line, area.max);
        *at++ = ' ';
        at = number(at, area.skip);
        *at++ = ' ';
        at = number(at, area.days);
        *at++ = ' ';
        const std::size_t tag_length = std::strlen(area.echotag);
        at = std::copy(area.echotag, area.echotag + tag_length, at);
        at = blanks(at, 25 - static_cast<std::ptrdiff_t>(tag_length));
        *at++ = ' ';
        std::fwrite(line, 1, static_cast<std::size_t>(at - line), out_);
        std::fwrite(area.path.data(), 1, area.path.size(), out_);
        std::fputc('\n', out_);
        break;
    }
    case UpdateResult::not_found:
        std::fprintf(out_, "Error: cannot find %s\n", path);
        break;
    case UpdateResult::not_read:
        std::fprintf(out_, "Error: cannot read %s\n", path);
        break;
    case UpdateResult::not_written:
        std::fprintf(out_, "Error: cannot write %s\n", path);
        break;
    case UpdateResult::not_locked:
        std::fprintf(out_, "Error: cannot lock %s\n", path);
        break;
    case UpdateResult::out_of_descriptors:
        // The run ends with out_of_memory() instead.
        break;
    }
}

void Report::config_not_opened(const std::string& name) {
    std::fprintf(out_, "Error: Cannot open %s\n", name.c_str());
}

void Report::config_not_read(const std::string& name) {
    std::fprintf(out_, "Error: cannot read %s\n", name.c_str());
}

void Report::done() {
    std::fputs("\ndone.\n", out_);
}

void Report::out_of_memory() {
    std::fputs("Out of memory\n", out_);
}

bool Report::flush() {
    return std::fflush(out_) == 0 && std::ferror(out_) == 0;
}

void Report::report_not_written() {
    std::fputs("Error: cannot write standard output\n", err_);
}

}  // namespace vextrel
