// The print jobs of the chaos soak: each payload names its printer and its sequence number and
// carries filler derived from both, so that a printer can tell a whole job from a cut or mixed one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct ChaosJobId {
  int printer = 0;
  std::uint64_t seq = 0;
};

// The bytes a printer should receive for job `id`, with `filler_bytes` of filler.
std::string chaosJobPayload(ChaosJobId id, std::size_t filler_bytes);

// The relay message that carries `payload` to the network printer at `socket`.
std::string chaosJobMessage(const std::string& socket, std::string_view payload);
// The relay message that carries `payload` to the local print queue `queue`.
std::string chaosLocalJobMessage(const std::string& queue, std::string_view payload);

// The job a printer received, or nothing when the bytes are not one whole job.
std::optional<ChaosJobId> parseChaosJob(std::string_view bytes);

// What one printer connection carried.
struct ChaosArrival {
  enum class Kind {
    whole, // one whole job
    cut,   // the beginning of one job, cut short (a copy that is printed again later)
    other, // anything else: mixed, damaged, or too short to tell which job it began
  };
  Kind kind = Kind::other;
  ChaosJobId id; // for whole and cut
};
ChaosArrival classifyChaosBytes(std::string_view bytes);

// The whole job whose bytes lie somewhere in `text` (a kept-job file holds them raw), or nothing.
std::optional<ChaosJobId> findChaosJob(std::string_view text);
