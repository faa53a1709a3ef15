// The link's state for `systemctl status` (STATUS=…). The link thread tells it each change and
// never waits; a line that systemd's full queue refused is kept and sent once the queue takes it,
// since the next change may be hours away. A newer line replaces one still waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class SystemdStatus {
public:
  // `notify_socket` as NOTIFY_SOCKET names it; empty: every post does nothing.
  explicit SystemdStatus(std::string notify_socket,
                         std::chrono::milliseconds retry_every = std::chrono::milliseconds(250));
  ~SystemdStatus();
  SystemdStatus(const SystemdStatus&) = delete;
  SystemdStatus& operator=(const SystemdStatus&) = delete;

  // Sends "STATUS=" + `line` at once, or keeps it for a retry when the queue is full. A failure
  // is printed once per line.
  void post(const std::string& line);

private:
  void retryUntilSent();

  std::string notify_socket_;
  std::chrono::milliseconds retry_every_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::optional<std::string> waiting_; // the newest line the queue has not taken yet
  bool retrying_ = false;
  bool ending_ = false;
  // Runs only while a line waits, so that an agent whose lines all go out has no extra thread.
  std::thread retry_thread_;
};
