// Starting the agent for a benchmark: a scratch folder for its files, a conf.json that points it
// at the benchmark relay, and the child process itself (optionally under a launcher such as
// valgrind).
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

// A free TCP port on 127.0.0.1, or 0 when none could be bound.
std::uint16_t freeLoopbackPort();

// A private directory for the run's files, removed at the end; `dir` is empty when it could not
// be made.
struct Scratch {
  std::string dir;
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

struct AgentSetup {
  std::uint16_t relay_port = 0;
  bool secure = false;
  bool with_account = true;
  std::string cert_file;             // SSL_CERT_FILE for the agent, when set
  std::vector<std::string> launcher; // put before the agent's path (valgrind and its options)
};

// Writes the agent's conf.json into `dir` and starts `agent` there, pinned to `cpu` unless it is
// -1; its output goes to `dir`/`tag`.out and the panel port is returned through `panel_port`.
pid_t startAgent(const std::string& agent, int cpu, const std::string& dir, const AgentSetup& setup,
                 std::uint16_t& panel_port, const std::string& tag);
