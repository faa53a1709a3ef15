// The names under which the soak reports its faults.
#include "chaos/link_fault.hpp"

// These words are also what linkFaultNamed matches, so changing one changes what --faults accepts.
// The "?" is reached only by a value that has no case.
std::string linkFaultText(LinkFault fault) {
  switch (fault) {
  case LinkFault::close_1001:
    return "close-1001";
  case LinkFault::close_1012:
    return "close-1012";
  case LinkFault::dropped:
    return "drop";
  case LinkFault::reset:
    return "reset";
  case LinkFault::refusing:
    return "refuse";
  case LinkFault::silent:
    return "silent";
  case LinkFault::interrupt:
    return "interrupt";
  case LinkFault::disconnect:
    return "disconnect";
  case LinkFault::disconnect_connect:
    return "disconnect+connect";
  case LinkFault::killed:
    return "kill-9";
  case LinkFault::scheduler:
    return "scheduler";
  case LinkFault::power_cut:
    return "power-cut";
  }
  return "?";
}

// Compares exactly, case included, with the text of each entry of kLinkFaults; a fault left out of
// that array cannot be named.
std::optional<LinkFault> linkFaultNamed(std::string_view text) {
  for (LinkFault fault : kLinkFaults) {
    if (linkFaultText(fault) == text) {
      return fault;
    }
  }
  return std::nullopt;
}
