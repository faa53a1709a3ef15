// The faults the chaos soak brings on the link, the agent, the printers and the local print
// scheduler, and what it records of each kind.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

enum class LinkFault {
  close_1001,         // the relay goes away
  close_1012,         // the relay restarts its service
  dropped,            // the connection ends without a close frame
  reset,              // the connection is reset
  refusing,           // the relay refuses connections for a while
  silent,             // the relay accepts connections and answers nothing for a while
  interrupt,          // the agent is interrupted and started again
  disconnect,         // Disconnect, then Connect
  disconnect_connect, // Disconnect and Connect pressed together, then Connect
  killed,             // the agent is killed (SIGKILL) while jobs are kept for a printer that is
                      // off, and started again
  scheduler,          // the local print scheduler stops for a while, then starts again
  power_cut           // the printer that printed last loses power in the middle of a job
};

constexpr std::array<LinkFault, 12> kLinkFaults = {
    LinkFault::close_1001, LinkFault::close_1012, LinkFault::dropped,
    LinkFault::reset,      LinkFault::refusing,   LinkFault::silent,
    LinkFault::interrupt,  LinkFault::disconnect, LinkFault::disconnect_connect,
    LinkFault::killed,     LinkFault::scheduler,  LinkFault::power_cut};

// Faults that end the agent's process and start it again.
constexpr bool restartsAgent(LinkFault fault) {
  return fault == LinkFault::interrupt || fault == LinkFault::killed;
}

std::string linkFaultText(LinkFault fault);
// The fault named `text` by linkFaultText, or nothing.
std::optional<LinkFault> linkFaultNamed(std::string_view text);

// How often a kind of fault came and how the link came back after it.
struct RecoveryRecord {
  std::size_t times = 0;
  std::size_t not_back = 0; // not back by itself within the limit
  std::chrono::milliseconds slowest{0};
};
