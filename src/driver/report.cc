#include "driver/report.h"

namespace vextrel {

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
        std::fprintf(out_, "%4lu %4lu %4u %-25s %s\n", static_cast<unsigned long>(area.max),
                     static_cast<unsigned long>(area.skip), static_cast<unsigned>(area.days),
                     area.echotag, path);
        break;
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
