// The application log: the last events of the run, time-stamped, kept in memory for the
// control panel's log page.
#pragma once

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
  mutable std::mutex mu;
  std::vector<std::string> data; // an empty slot has never been written
  int index = 0;                 // where the next line goes; the oldest line once wrapped
  int size;
};

// The run's one log, 250 lines.
extern AppLog& app_log;
