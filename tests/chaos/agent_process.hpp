// The real agent binary as a child process of the soak, on its own configuration, with its
// console going to a log file; it can be interrupted as systemd does and started again.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>

class AgentProcess {
public:
  AgentProcess(std::string binary, std::string conf_path, std::string log_path);
  ~AgentProcess(); // a running agent is killed
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  bool start();
  bool running() const { return pid_ > 0; }

  // How the agent ended on its own ("exit status 0", "signal 11"), or empty while it runs.
  std::string endedBy();

  struct Interrupted {
    bool in_time = false; // ended within the limit (else it was killed)
    std::string how;      // "exit status 0", ...
    std::chrono::milliseconds took{0};
  };
  // SIGINT, then waits up to `limit` for the agent to end; past it, SIGKILL.
  Interrupted interrupt(std::chrono::milliseconds limit);

private:
  std::string binary_;
  std::string conf_path_;
  std::string log_path_;
  pid_t pid_ = -1;
};
