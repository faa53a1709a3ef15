// The scheduler's guard: stopped by its pid and started as this machine starts it, or through
// systemd where systemd runs it; each change waited for through lpstat, which asks the scheduler
// itself.
#include "support/cups_scheduler.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/types.h>
#include <thread>

namespace {

constexpr std::chrono::seconds kChangeLimit{10};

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

// systemd runs this machine (it is PID 1) when this folder exists.
bool systemdRuns() {
  struct stat status {};
  return ::stat("/run/systemd/system", &status) == 0 && S_ISDIR(status.st_mode);
}

// Of the units that can start cupsd, those active now, separated by blanks; empty when none is
// (or systemd does not run the machine).
std::string activeCupsUnits() {
  if (!systemdRuns()) {
    return {};
  }
  std::string units;
  for (const char* unit : {"cups.socket", "cups.path", "cups.service"}) {
    const std::string check = std::string("systemctl is-active --quiet ") + unit;
    if (std::system(check.c_str()) == 0) {
      units += units.empty() ? "" : " ";
      units += unit;
    }
  }
  return units;
}

// SIGTERM to every cupsd; true when one was signalled.
bool signalCupsd() {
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
  return signalled;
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
  systemd_units_ = activeCupsUnits();
  if (!systemd_units_.empty()) {
    const std::string stop = "systemctl stop " + systemd_units_;
    if (std::system(stop.c_str()) != 0) {
      problem_ = "`" + stop + "` failed";
      return;
    }
  } else if (!signalCupsd()) {
    problem_ = "no cupsd to stop";
    return;
  }
  stopped_ = waitForScheduler(false, kChangeLimit);
  if (!stopped_) {
    problem_ = "the scheduler still answers";
  }
}

SchedulerStopped::~SchedulerStopped() {
  if (!schedulerRunning()) {
    start();
  }
}

bool SchedulerStopped::start() {
  // Either fails when another test program started it first; either way it is waited for.
  const std::string command = systemd_units_.empty()
                                  ? std::string("/usr/sbin/cupsd >/dev/null 2>&1")
                                  : "systemctl start " + systemd_units_;
  [[maybe_unused]] const int status = std::system(command.c_str());
  return waitForScheduler(true, kChangeLimit);
}
