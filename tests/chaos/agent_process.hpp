// The real agent binary as a child process of the soak, on its own configuration, with its
// console going through a pipe to a log file (agent_console.hpp); it can be interrupted as
// systemd does, killed outright, and started again.
#pragma once

#include "chaos/agent_console.hpp"

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

class AgentProcess {
public:
  // `environment` adds "NAME=value" entries to the agent's otherwise clean environment.
  AgentProcess(std::string binary, std::string conf_path, std::string log_path,
               std::vector<std::string> environment = {});
  ~AgentProcess(); // a running agent is killed
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Call from the thread that lives as long as the soak: the agent is killed when the thread
  // that started it ends.
  bool start();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // How the agent ended on its own ("exit status 0", "signal 11"), or empty while it runs.
  std::string endedBy();
  // Its last console line (the pipe is read to its end first, for at most about 2 s).
  std::string lastLine();

  struct Interrupted {
    bool in_time = false; // ended within the limit (else it was killed)
    std::string how;      // "exit status 0", ...
    std::chrono::milliseconds took{0};
  };
  // SIGINT, then waits up to `limit` for the agent to end; past it, SIGKILL.
  Interrupted interrupt(std::chrono::milliseconds limit);
  // SIGKILL, and the agent reaped: a crash at a moment of the soak's choosing.
  void kill();

private:
  std::string binary_;
  std::string conf_path_;
  std::vector<std::string> environment_;
  AgentConsole console_;
  pid_t pid_ = -1;
};
