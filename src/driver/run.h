// The run driver: checks the command line, prints the banner and the column
// header, then has every selected area of the configuration updated in turn
// and ends with the run's exit code.
#pragma once

namespace vextrel {

constexpr int exit_done = 0;
constexpr int exit_invalid_command_line = 1;
constexpr int exit_config_not_read = 2;  // not opened, or not read to its end
constexpr int exit_report_not_written = 3;
constexpr int exit_out_of_memory = 255;

/// Runs the whole command and returns its exit code.
int run(int argc, char** argv);

}  // namespace vextrel
