#include "driver/run.h"

#include <chrono>
#include <cstdio>
#include <new>
#include <string>

#include "common/files.h"
#include "common/folded_names.h"
#include "config/config_scan.h"
#include "driver/area_feed.h"
#include "driver/report.h"
#include "msgbase/area_header.h"
#include "msgbase/header_lock.h"

namespace vextrel {
namespace {

enum class RunEnd { done, invalid_command_line, config_not_opened, config_not_read, out_of_memory };

bool is_config_option(const char* argument) {
    return argument[0] == '-' && (argument[1] == 'c' || argument[1] == 'C');
}

// The state of one run: what it reads, the folders it has looked into, the
// areas it has scanned ahead with their read-ahead, and how long it waits
// for a header lock.
class Run {
  public:
    explicit Run(Report& report) : report_(report) {}

    RunEnd execute(int argc, char** argv) {
        if (argc > 1) {
            if (argc > 2 || !is_config_option(argv[1])) {
                report_.invalid_command_line();
                return RunEnd::invalid_command_line;
            }
            // Used whole, like an area path: cut, it could name another file.
            config_name_ = argv[1] + 2;
        }
        report_.banner();
        if (!scanner_.open(config_name_, names_)) {
            report_.config_not_opened(config_name_);
            return RunEnd::config_not_opened;
        }
        AreaSettings area;
        for (;;) {
            switch (areas_.next_area(area)) {
            case ScanStep::area: {
                bool from_disk = false;
                report_.area(area, update_area_header(area, names_, lock_wait_, from_disk));
                if (from_disk)
                    areas_.data_files_are_cold();
                break;
            }
            case ScanStep::end_of_file:
                report_.done();
                return RunEnd::done;
            case ScanStep::read_error:
                report_.config_not_read(config_name_);
                return RunEnd::config_not_read;
            }
        }
    }

  private:
    Report& report_;
    std::string config_name_ = "Squish.cfg";
    NameLookup names_;
    ConfigScanner scanner_;
    AreaFeed areas_{scanner_};
    std::chrono::milliseconds lock_wait_ = default_header_lock_wait;
};

int exit_code(RunEnd end, bool report_written) {
    switch (end) {
    case RunEnd::invalid_command_line:
        return exit_invalid_command_line;
    case RunEnd::config_not_opened:
    case RunEnd::config_not_read:
        return exit_config_not_read;
    case RunEnd::out_of_memory:
        return exit_out_of_memory;
    case RunEnd::done:
        break;
    }
    return report_written ? exit_done : exit_report_not_written;
}

}  // namespace

int run(int argc, char** argv) {
    prepare_standard_streams();
    Report report(stdout, stderr);
    RunEnd end;
    try {
        end = Run(report).execute(argc, argv);
    } catch (const std::bad_alloc&) {
        // Every file the run opened is closed by now.
        report.out_of_memory();
        end = RunEnd::out_of_memory;
    }
    const bool report_written = report.flush();
    if (!report_written)
        report.report_not_written();
    return exit_code(end, report_written);
}

}  // namespace vextrel
