// Stops this machine's CUPS scheduler for the life of a guard and always starts it again, so
// that a test can watch what the agent does while the scheduler is down. Other test programs
// share the scheduler: keep the stopped windows short.
#pragma once

#include <chrono>

// True when `lpstat -r` says the scheduler is running.
bool schedulerRunning();
// Waits until the scheduler is running or not, for at most `limit`.
bool waitForScheduler(bool running, std::chrono::milliseconds limit);

class SchedulerStopped {
public:
  // Sends cupsd SIGTERM by its pid and waits until it is down; stopped() tells whether it is.
  SchedulerStopped();
  // Starts the scheduler again if it is still down.
  ~SchedulerStopped();
  SchedulerStopped(const SchedulerStopped&) = delete;
  SchedulerStopped& operator=(const SchedulerStopped&) = delete;

  bool stopped() const { return stopped_; }
  // Starts /usr/sbin/cupsd (it puts itself in the background) and waits until it runs.
  bool start();

private:
  bool stopped_ = false;
};
