// The open connections of the panel's server, and which of them wait idle for a request (oldest
// first), so that a full server can make room. Used on the server's event loop only.
#pragma once

#include <cstddef>
#include <list>
#include <vector>

class HttpSession;

class ConnectionTable {
public:
  using Position = std::list<HttpSession*>::iterator;

  std::size_t size() const { return open_.size(); }

  Position add(HttpSession* session) { return open_.insert(open_.end(), session); }
  void remove(Position at) { open_.erase(at); }

  // An idle connection has sent no byte of its next request yet: closing it loses nothing.
  Position markIdle(HttpSession* session) { return idle_.insert(idle_.end(), session); }
  void markBusy(Position at) { idle_.erase(at); }
  HttpSession* oldestIdle() const { return idle_.empty() ? nullptr : idle_.front(); }

  // A copy: closing a connection removes it from the table.
  std::vector<HttpSession*> all() const { return {open_.begin(), open_.end()}; }

private:
  std::list<HttpSession*> open_;
  std::list<HttpSession*> idle_; // oldest first
};
