// Stops this machine's CUPS scheduler for the life of a guard and always starts it again, so
// that a test can watch what the agent does while the scheduler is down. The one way the tests
// do it. Other test programs share the scheduler: keep the stopped windows short, and hold
// /tmp/ostrevan-cups.lock around the run.
#pragma once

#include <chrono>
#include <string>

// True when `lpstat -r` says this machine's scheduler (its local socket) is running.
bool schedulerRunning();
// Waits until the scheduler is running or not, for at most `limit`.
bool waitForScheduler(bool running, std::chrono::milliseconds limit);

class SchedulerStopped {
public:
  // Stops the scheduler and waits until it is down: cupsd by its pid, or, where systemd runs
  // it, its units, socket included, since a socket left listening starts cupsd again at the
  // next client (the agent's own lpr). stopped() tells whether it is down.
  SchedulerStopped();
  // Starts the scheduler again if it is still down.
  ~SchedulerStopped();
  SchedulerStopped(const SchedulerStopped&) = delete;
  SchedulerStopped& operator=(const SchedulerStopped&) = delete;

  bool stopped() const { return stopped_; }
  // Why it is not stopped, for the test's failure.
  const std::string& problem() const { return problem_; }
  // Starts it the way it was stopped and waits until it runs.
  bool start();

private:
  bool stopped_ = false;
  std::string problem_;
  std::string systemd_units_; // the units stopped, when systemd runs the scheduler
};
