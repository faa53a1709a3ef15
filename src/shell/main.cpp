// The agent's entry point: start-up, then the run until the control panel stops.
#include "shell/run.hpp"
#include "shell/startup.hpp"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  StartUp start_up = startUp(argc, argv);
  if (start_up.exit_status) {
    return *start_up.exit_status;
  }
  run(std::move(start_up.conf));
  // The link thread may still be running: end without static destructors racing it.
  std::fflush(stdout);
  std::_Exit(0);
}
