// The memory all open panel connections may hold for requests at once, so that a few hundred
// slow form posts cannot take gigabytes. Used on the server's event loop only.
#pragma once

#include <cstddef>

class RequestBudget {
public:
  explicit RequestBudget(std::size_t limit) : limit_(limit) {}

  // Moves one connection's share from `held` to `wanted` bytes. Growing past the limit is
  // refused: false, and `held` stays as it was. Shrinking always succeeds.
  bool resize(std::size_t& held, std::size_t wanted) {
    if (wanted > held && wanted - held > limit_ - used_) {
      return false;
    }
    used_ = used_ - held + wanted;
    held = wanted;
    return true;
  }

  std::size_t used() const { return used_; }

private:
  std::size_t limit_;
  std::size_t used_ = 0;
};
