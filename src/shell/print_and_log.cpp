// Events that go to the console and to the log page alike.
#include "shell/print_and_log.hpp"

#include "shell/app_log.hpp"

void printAndLog(std::string_view line, Severity severity) {
  printLine(line, severity);
  app_log.add(line);
}
