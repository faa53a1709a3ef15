// Objects a detached thread may still use when a test ends, kept to the end of the process
// like the agent's own process-wide objects, and reachable so that leak checkers count them
// as held, not lost.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

template <class T> T& keepAlive(std::unique_ptr<T> object) {
  // Never destroyed: a static destructor would free them under a thread still using them.
  static auto* const mu = new std::mutex;
  static auto* const kept = new std::vector<std::unique_ptr<T>>;
  std::lock_guard lock(*mu);
  kept->push_back(std::move(object));
  return *kept->back();
}
