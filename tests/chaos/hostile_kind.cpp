// The names under which the hostile soak reports its kinds.
#include "chaos/hostile_kind.hpp"

std::string hostileKindText(HostileKind kind) {
  switch (kind) {
  case HostileKind::ping_flood:
    return "ping-flood";
  case HostileKind::empty_flood:
    return "empty-flood";
  case HostileKind::job_flood:
    return "job-flood";
  case HostileKind::fragments:
    return "fragments";
  case HostileKind::garbage:
    return "garbage";
  case HostileKind::oversize:
    return "oversize";
  case HostileKind::reset:
    return "reset";
  }
  return "?";
}
