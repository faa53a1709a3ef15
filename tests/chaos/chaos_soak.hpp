// The chaos soak: the real agent between a relay and printers that misbehave in every way a
// shop sees over months, with the bookkeeping that tells whether any job was lost on the way.
#pragma once

#include "chaos/link_fault.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ChaosSettings {
  std::string agent_binary;
  double minutes = 1;
  std::uint64_t seed = 1;
  std::chrono::microseconds mean_job_interval{20000};
  bool keep_folder = false; // keep the agent's folder (configuration, log, spool) also on success
  std::vector<LinkFault> faults{kLinkFaults.begin(), kLinkFaults.end()}; // the kinds brought on
  // The first minutes bring no fault that ends the agent's process (interrupt, kill-9).
  // Nothing: a third of a run of 5 minutes or more, none in a shorter one.
  std::optional<double> steady_minutes;
};

// Runs the soak and prints its report; the last line is the one-line summary. Returns the exit
// status: 0 clean, 1 findings, 2 the soak itself could not run.
int runChaosSoak(const ChaosSettings& settings);
