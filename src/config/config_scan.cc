#include "config/config_scan.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/folded_names.h"
#include "config/area_line.h"
#include "config/line_reader.h"

namespace vextrel {

char config_file_name[config_file_name_size] = "Squish.cfg";

namespace {

std::FILE* config_file = nullptr;
LineReader reader;

// A directory opens on some systems and then fails to read; it is no
// configuration file on any of them.
bool is_directory(std::FILE* file) {
    struct stat status {};
    return fstat(fileno(file), &status) == 0 && S_ISDIR(status.st_mode);
}

[[noreturn]] void fail_config(const char* format) {
    std::printf(format, config_file_name);
    std::exit(exit_config_not_read);
}

void open_config_file() {
    config_file = std::fopen(config_file_name, "rb");
    std::string stored;
    if (config_file == nullptr && find_name_ignoring_case(config_file_name, stored))
        config_file = std::fopen(stored.c_str(), "rb");
    if (config_file == nullptr || is_directory(config_file))
        fail_config("Error: Cannot open %s\n");
    open_line_reader(reader, config_file);
}

void close_config_file() {
    close_line_reader(reader);
    std::fclose(config_file);
    config_file = nullptr;
}

}  // namespace

bool next_area(AreaSettings& area, bool first_call) {
    if (first_call)
        open_config_file();
    std::string_view line;
    for (;;) {
        switch (read_config_line(reader, line)) {
        case LineResult::line:
            if (parse_area_line(line, area))
                return true;
            break;
        case LineResult::end_of_file:
            close_config_file();
            return false;
        case LineResult::read_error:
            fail_config("Error: cannot read %s\n");
        }
    }
}

}  // namespace vextrel
