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

// The relay message that carries `payload` to the printer at `socket`.
std::string chaosJobMessage(const std::string& socket, std::string_view payload);

// The job a printer received, or nothing when the bytes are not one whole job.
std::optional<ChaosJobId> parseChaosJob(std::string_view bytes);
