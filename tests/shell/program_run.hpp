// Runs the built agent as a child process and collects what it printed and how it ended.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct ProgramRun {
  std::string out;
  std::string err;
  int exit_status = -1; // -1 when it did not exit normally
  int signal = 0;       // the signal that ended it, if any
  std::string failure;  // why the run itself could not be done; empty when it was
};

// Starts the agent with `args` (program name first) in `working_directory`, with a bare
// environment. When `interrupt_after` is not empty the child gets SIGINT once its output holds
// that text, so that a start that goes on serving still ends.
ProgramRun runProgram(const std::vector<std::string>& args, const std::string& working_directory,
                      const std::string& interrupt_after = "");

// The same, with NAME=value entries added to the bare environment; the child gets SIGINT once
// `interrupt_when` (asked every few milliseconds with the output so far) says so. The signals in
// `ignored_signals` are ignored when the agent starts, as a careless parent may leave them.
ProgramRun runProgram(const std::vector<std::string>& args, const std::string& working_directory,
                      const std::function<bool(const std::string& out)>& interrupt_when,
                      const std::vector<std::string>& environment,
                      const std::vector<int>& ignored_signals = {});
