// Events that go to the console and to the log page alike.
#include "shell/print_and_log.hpp"

#include "shell/app_log.hpp"
#include "shell/console.hpp"

void printAndLog(std::string_view line) {
  printLine(line);
  app_log.add(line);
}
