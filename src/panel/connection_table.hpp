// The open connections of the panel's server, and which of them are still waiting for a request
// header (oldest first), so that a full server can make room. Used on the server's event loop
// only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <list>
#include <vector>

class HttpSession;

class ConnectionTable {
public:
  using Position = std::list<HttpSession*>::iterator;

  std::size_t size() const { return open_.size(); }

  Position add(HttpSession* session) {
    auto at = open_.insert(open_.end(), session);
    most_open_ = std::max(most_open_, open_.size());
    return at;
  }
  // True when this leaves only a few connections open after many: the moment to hand the
  // memory of the many back to the system.
  bool remove(Position at) {
    open_.erase(at);
    if (most_open_ < kMany || open_.size() > kFew) {
      return false;
    }
    most_open_ = open_.size();
    return true;
  }

  // A connection that is idle or has not yet sent a whole request header may be closed to make
  // room: no handler works for it yet. Were only idle ones counted, clients that send half a
  // header and stop would hold every place until the header limit frees them.
  Position markWaiting(HttpSession* session) { return waiting_.insert(waiting_.end(), session); }
  void markServing(Position at) { waiting_.erase(at); }
  HttpSession* oldestWaiting() const { return waiting_.empty() ? nullptr : waiting_.front(); }

  // A copy: closing a connection removes it from the table.
  std::vector<HttpSession*> all() const { return {open_.begin(), open_.end()}; }

private:
  static constexpr std::size_t kMany = 128;
  static constexpr std::size_t kFew = 16;

  std::list<HttpSession*> open_;
  std::size_t most_open_ = 0;       // since the last time many ended
  std::list<HttpSession*> waiting_; // oldest first
};
