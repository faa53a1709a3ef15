// The file that keeps one print job on disk while its printer cannot be reached: where it goes,
// when it arrived, its bytes, and a check that tells a damaged or cut-off file from a whole one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct KeptJobRecord {
  std::string socket; // the printer's host:port, as the job gave it
  std::chrono::system_clock::time_point arrived;
  std::string data;
};

std::string encodeKeptJob(const KeptJobRecord& job);

struct DecodedKeptJob {
  std::optional<KeptJobRecord> job;
  std::string error; // why the file cannot be used
};

DecodedKeptJob decodeKeptJob(std::string_view file);
