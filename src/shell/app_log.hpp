// The application log: the last events of the run, time-stamped, kept in memory for the
// control panel's log page.
#pragma once

#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// A fixed ring of lines; once full, each new line replaces the oldest.
class AppLog {
public:
  explicit AppLog(int size);

  // Stores "[YYYY-MM-DD hh:mm:ss] " + value, stamped with the local time. Prints nothing.
  void add(std::string_view value);
  // The lines oldest first, each HTML-escaped and followed by "<br>".
  std::string getAllAsHTML() const;

private:
  // "[YYYY-MM-DD hh:mm:ss] " for `now`, made once a second: jobs back to back log many lines in
  // one, and the local time and its text cost more than the rest of the line. Under `mu`.
  const std::string& prefixFor(std::time_t now);

  mutable std::mutex mu;
  std::vector<std::string> data; // an empty slot has never been written
  int index = 0;                 // where the next line goes; the oldest line once wrapped
  int size;
  std::time_t prefix_second = -1;
  std::string prefix; // for prefix_second
};

// The run's one log, 250 lines.
extern AppLog& app_log;
