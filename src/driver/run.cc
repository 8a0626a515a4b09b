#include "driver/run.h"

#include <chrono>
#include <cstdio>
#include <new>
#include <string>

#include "common/files.h"
#include "common/folded_names.h"
#include "config/config_scan.h"
#include "driver/report.h"
#include "driver/update_pool.h"
#include "msgbase/area_header.h"

namespace vextrel {
namespace {

enum class RunEnd { done, invalid_command_line, config_not_opened, config_not_read, out_of_memory };

bool is_config_option(const char* argument) {
    return argument[0] == '-' && (argument[1] == 'c' || argument[1] == 'C');
}

// The state of one run: what it reads, what its updates share, and the
// threads that make them.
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
        if (!scanner_.open(config_name_, files_.names)) {
            report_.config_not_opened(config_name_);
            return RunEnd::config_not_opened;
        }
        return update_areas();
    }

  private:
    // Scans areas into the pool's window while it has room, until the
    // configuration ends; the pool's threads update and report them
    // meanwhile.
    RunEnd update_areas() {
        UpdatePool pool(files_, report_, update_threads);
        // A read of the configuration may wait, for a pipe or a slow file
        // server: the areas scanned before it are under way meanwhile.
        scanner_.before_each_read([&pool] { pool.hand_out(); });
        ScanStep end = ScanStep::area;
        bool scan_out_of_memory = false;
        while (end == ScanStep::area) {
            AreaSettings* area = pool.free_slot();
            if (area == nullptr) {
                if (pool.out_of_memory())
                    break;
                pool.wait_for_room();
                continue;
            }
            try {
                end = scanner_.next_area(*area);
            } catch (const std::bad_alloc&) {
                // A line too long to hold: the areas before it are still
                // updated and reported.
                scan_out_of_memory = true;
                break;
            }
            if (end == ScanStep::area)
                pool.add_area();
        }
        scanner_.before_each_read(nullptr);
        pool.wait_until_reported();
        if (scan_out_of_memory || pool.out_of_memory())
            return RunEnd::out_of_memory;
        if (end == ScanStep::read_error) {
            report_.config_not_read(config_name_);
            return RunEnd::config_not_read;
        }
        report_.done();
        return RunEnd::done;
    }

    Report& report_;
    std::string config_name_ = "Squish.cfg";
    RunFiles files_;
    ConfigScanner scanner_;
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
        end = RunEnd::out_of_memory;
    }
    if (end == RunEnd::out_of_memory)
        report.out_of_memory();
    const bool report_written = report.flush();
    if (!report_written)
        report.report_not_written();
    return exit_code(end, report_written);
}

}  // namespace vextrel
