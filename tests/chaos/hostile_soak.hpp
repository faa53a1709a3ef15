// The hostile-relay soak: the real agent against a relay that floods it, sends what is no frame
// or too large a one, and resets, one connection at a time; its memory is watched throughout,
// and after each kind a sound relay must get a job printed again.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

struct HostileSettings {
  std::string agent_binary;
  double minutes = 10;
  std::uint64_t seed = 1;
  // How long each kind lasts. Nothing: 60 s in a run of 5 minutes or more, else 4 s.
  std::optional<std::chrono::milliseconds> flood;
  bool keep_folder = false;
  // Off under a sanitizer, whose own bookkeeping (AddressSanitizer's quarantine of freed memory)
  // swamps the agent's figure: crashes and printing are still checked, memory only reported.
  bool memory_target = true;
};

// The agent's resident memory may grow by this much over its idle figure under any kind.
inline constexpr long kHostileRssTargetKb = 16L * 1024;

// Runs the soak and prints its report; the last line is the one-line summary. Returns the exit
// status: 0 clean, 1 findings, 2 the soak itself could not run.
int runHostileSoak(const HostileSettings& settings);
