// The scheduler's guard: stopped by its pid, started as the machine starts it, and each change
// waited for through lpstat, which asks the scheduler itself.
#include "support/cups_scheduler.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/types.h>
#include <thread>

namespace {

std::string commandOutput(const char* command) {
  std::string out;
  FILE* pipe = ::popen(command, "r");
  if (pipe == nullptr) {
    return out;
  }
  char chunk[256];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
    out.append(chunk, got);
  }
  ::pclose(pipe);
  return out;
}

} // namespace

bool schedulerRunning() {
  return commandOutput("CUPS_SERVER=/run/cups/cups.sock lpstat -r 2>/dev/null") ==
         "scheduler is running\n";
}

bool waitForScheduler(bool running, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (schedulerRunning() != running) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

SchedulerStopped::SchedulerStopped() {
  const std::string pids = commandOutput("pidof cupsd");
  bool signalled = false;
  std::size_t at = 0;
  while (at < pids.size()) {
    char* end = nullptr;
    const long pid = std::strtol(pids.c_str() + at, &end, 10);
    if (end == pids.c_str() + at) {
      break;
    }
    at = static_cast<std::size_t>(end - pids.c_str());
    signalled = ::kill(static_cast<pid_t>(pid), SIGTERM) == 0 || signalled;
  }
  stopped_ = signalled && waitForScheduler(false, std::chrono::seconds(10));
}

SchedulerStopped::~SchedulerStopped() {
  if (!schedulerRunning()) {
    start();
  }
}

bool SchedulerStopped::start() {
  // It fails when another test program started it first; either way it is waited for.
  [[maybe_unused]] const int status = std::system("/usr/sbin/cupsd >/dev/null 2>&1");
  return waitForScheduler(true, std::chrono::seconds(10));
}
