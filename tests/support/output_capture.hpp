// Captures what a piece of the agent prints and what it adds to the application log, as lines,
// so that tests can compare them with the exact texts.
#pragma once

#include <chrono>
#include <string>
#include <vector>

struct CapturedOutput {
  std::vector<std::string> printed; // stdout lines, without their line feeds
  std::vector<std::string> logged;  // new app_log lines, without time stamps, unescaped
};

// Starts capturing on construction; finish() stops and returns what was captured.
class OutputCapture {
public:
  OutputCapture();
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  CapturedOutput finish();
  // How many times `text` was logged so far, while still capturing: a test waits on it for work
  // that ends with that line.
  std::size_t countLogged(const std::string& text) const;
  // Waits, for at most `limit`, until `text` was logged `count` times; for work on another thread.
  bool waitForLogged(const std::string& text, std::size_t count,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
  std::vector<std::string> loggedSinceMark() const;

  std::string mark_; // a unique log line; lines after it are new
  bool capturing_ = true;
};
