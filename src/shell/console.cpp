// Console output in whole lines.
#include "shell/console.hpp"

#include <cstdio>
#include <mutex>
#include <string>

void printLine(std::string_view line) {
  static std::mutex console_mutex;
  std::string whole(line);
  whole += '\n';
  std::lock_guard lock(console_mutex);
  std::fwrite(whole.data(), 1, whole.size(), stdout);
  std::fflush(stdout);
}
