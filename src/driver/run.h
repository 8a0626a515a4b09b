// The run driver: checks the command line, prints the banner and the column
// header, then has every selected area of the configuration updated in turn.
#pragma once

namespace vextrel {

constexpr int exit_done = 0;
constexpr int exit_invalid_command_line = 1;

/// Runs the whole command and returns its exit code; a configuration file
/// that cannot be read, or memory that cannot be had, ends the process
/// from within the scan.
int run(int argc, char** argv);

}  // namespace vextrel
