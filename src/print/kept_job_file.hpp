// The file that keeps one print job on disk while its printer cannot be reached: where it goes,
// when it arrived, its bytes, and a check that tells a damaged or cut-off file from a whole one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

// Where a kept job goes: a network printer (its host:port as the job gave it) or a local
// queue of the print scheduler (its name as the job gave it).
struct Destination {
  enum class Kind { network, local };
  Kind kind = Kind::network;
  std::string name;

  bool operator==(const Destination&) const = default;
  bool operator<(const Destination& other) const {
    return std::tie(kind, name) < std::tie(other.kind, other.name);
  }
};

// "network" or "local", as the file says it.
std::string_view kindText(Destination::Kind kind);

struct KeptJobRecord {
  Destination destination;
  std::chrono::system_clock::time_point arrived;
  std::string data;
};

std::string encodeKeptJob(const KeptJobRecord& job);

struct DecodedKeptJob {
  std::optional<KeptJobRecord> job;
  std::string error; // why the file cannot be used
};

DecodedKeptJob decodeKeptJob(std::string_view file);
