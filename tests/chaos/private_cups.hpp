// A CUPS scheduler of the soak's own, so that stopping it is a fault of the soak alone: the
// machine's scheduler is shared with other test programs. It runs from /usr/sbin/cupsd with its
// own configuration, spool and state in a folder of the soak, listens only on a Unix socket there
// (no TCP port), and has one raw queue whose device is a soak printer. The agent reaches it
// through CUPS_SERVER, as lpr does. It keeps every job's file (a few kilobytes a job: about 15 MB
// in a 30-minute soak) and its log up to 8 MB.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

class PrivateCups {
public:
  // Nothing runs until start().
  explicit PrivateCups(std::string folder) : folder_(std::move(folder)) {}
  ~PrivateCups(); // the scheduler is stopped
  PrivateCups(const PrivateCups&) = delete;
  PrivateCups& operator=(const PrivateCups&) = delete;

  // Writes the configuration, starts the scheduler and makes queue `queue` for the raw printer
  // at 127.0.0.1:`port`. Empty on success, else why not.
  std::string setUp(const std::string& queue, std::uint16_t port);

  // The value for CUPS_SERVER.
  std::string socketPath() const { return folder_ + "/cups.sock"; }

  // SIGTERM and the wait for its end (at most kStopLimit, then SIGKILL); true when it ran.
  bool stop();
  // Starts it again on the same folder and waits until it answers; empty on success.
  std::string start();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Waits until the scheduler holds no job that is not done; false past the limit.
  bool waitIdle(std::chrono::milliseconds limit) const;
  // The document file of every job it was given, done or not: one per lpr that got through.
  std::vector<std::string> jobFiles() const;

private:
  std::string writeConfiguration() const;
  bool answers() const;
  std::string errorLogTail() const;

  std::string folder_;
  pid_t pid_ = -1;
};
