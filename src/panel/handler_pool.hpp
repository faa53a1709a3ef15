// The few threads that run the panel's request handlers, so that a handler that waits (a link
// stop takes up to 5 s) never holds up the server's event loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

class HandlerPool {
public:
  using Job = std::function<void()>;

  // Threads are made when a job finds none free, up to `max_threads`, and end after
  // `idle_limit` without work, so an unused panel holds no thread at all.
  HandlerPool(std::size_t max_threads, std::chrono::milliseconds idle_limit);
  // Waits for the jobs that are running; jobs not yet started are dropped.
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Queues `job`, which must not throw; false (and the job dropped) when no thread could be
  // had to run it.
  bool submit(Job job);
  // Threads waiting for a job: a job submitted now runs without a new thread.
  std::size_t idleThreads() const;

private:
  struct State;
  // One thread's life: take jobs until none comes for the idle limit.
  static void work(const std::shared_ptr<State>& state_ptr);
  // Shared with the threads, which may still be ending when the pool is gone.
  std::shared_ptr<State> state_;
};
