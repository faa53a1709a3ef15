// The ways the hostile relay misbehaves, one connection at a time.
#pragma once

#include <array>
#include <string>

enum class HostileKind {
  ping_flood,  // pings as fast as the agent takes them, and never reads its pongs
  empty_flood, // a job for a printer whose connect hangs, then empty text messages, not reading
  job_flood,   // large jobs for a printer whose connect hangs, as fast as the agent takes them
  fragments,   // a message that never ends: empty continuation frames with pings between them
  garbage,     // bytes that are no frames
  oversize,    // frames over the agent's message size limit
  reset,       // a reset soon after the authentication, now and then in the middle of a job
};

constexpr std::array<HostileKind, 7> kHostileKinds = {
    HostileKind::ping_flood, HostileKind::empty_flood, HostileKind::job_flood,
    HostileKind::fragments,  HostileKind::garbage,     HostileKind::oversize,
    HostileKind::reset};

std::string hostileKindText(HostileKind kind);
