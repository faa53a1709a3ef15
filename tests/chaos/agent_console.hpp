// The agent's console, read from a pipe into a file. A flood of console lines (a relay that sends
// thousands of bad messages a second) must not fill the disk: past kRotateBytes the file becomes
// FILE.1, replacing the one before, and a new one begins, so that at most twice that is kept and
// the newest lines are always there.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

class AgentConsole {
public:
  static constexpr std::size_t kRotateBytes = std::size_t{16} * 1024 * 1024;

  explicit AgentConsole(std::string path) : path_(std::move(path)) {}
  ~AgentConsole() { detach(); }
  AgentConsole(const AgentConsole&) = delete;
  AgentConsole& operator=(const AgentConsole&) = delete;

  // A new pipe for the next agent: its write end (close-on-exec; the caller hands it to the
  // child and closes it), or -1. What the previous agent's pipe still held is read first.
  int attach();
  // Stops reading: at the pipe's end, or at most about 2 s after the call (a child of a killed
  // agent may hold the pipe open longer).
  void detach();
  // The last few hundred bytes the agent wrote, to say why it ended.
  std::string tail() const;

private:
  void readPipe(int fd);
  void append(const char* bytes, std::size_t count);

  static constexpr std::size_t kTailBytes = 300;
  std::string path_;
  mutable std::mutex tail_mu_;
  std::string tail_;
  std::FILE* file_ = nullptr; // the reader's
  std::size_t file_bytes_ = 0;
  std::thread reader_;
  // Set by detach: the reader ends at this time on the steady clock, if not at the pipe's end.
  std::atomic<std::chrono::steady_clock::rep> stop_at_{kNever};
  static constexpr std::chrono::steady_clock::rep kNever =
      std::numeric_limits<std::chrono::steady_clock::rep>::max();
};
