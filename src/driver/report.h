// Every text the command prints: the banner and column header, one line per
// area, the messages, the closing line. It formats and writes; what the run
// does about an outcome is decided elsewhere.
#pragma once

#include <cstdio>
#include <string>

#include "config/area_settings.h"
#include "msgbase/area_header.h"

namespace vextrel {

class Report {
  public:
    /// Writes the report to `out` and the command-line and output errors to
    /// `err`.
    Report(std::FILE* out, std::FILE* err) : out_(out), err_(err) {}

    void invalid_command_line();
    void banner();
    /// The area's report line, or the message naming its path.
    void area(const AreaSettings& area, UpdateResult result);
    void config_not_opened(const std::string& name);
    void config_not_read(const std::string& name);
    void done();
    void out_of_memory();

    /// Flushes the report; false when any of it could not be written.
    [[nodiscard]] bool flush();
    void report_not_written();

  private:
    std::FILE* out_;
    std::FILE* err_;
};

}  // namespace vextrel
