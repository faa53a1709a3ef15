// Start-up: the command line, the banner and the configuration of the run.
#pragma once

#include "shell/config.hpp"

#include <optional>

struct StartUp {
  std::optional<int> exit_status; // set when the process ends here (-v, -h, -r, errors)
  Config conf;                    // otherwise the configuration to run with
};

// Handles the command line and reads the configuration, falling back to defaults.
StartUp startUp(int argc, const char* const* argv);
// Prints the usage text for the program started as `program_name`.
void help(const char* program_name);
