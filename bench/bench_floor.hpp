// The floor: what this machine can do with the same jobs. A thread of the harness, on the
// contender's CPU, delivers each job on a fresh connection (connect, write, close) with no
// WebSocket, JSON or Base64, so that its CPU time and system calls can be read like a
// contender's.
#pragma once

#include "bench_counters.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

class FloorWorker {
public:
  // `cpu` -1 leaves the thread where the harness runs.
  FloorWorker(std::uint16_t printer_port, int cpu);
  ~FloorWorker();
  FloorWorker(const FloorWorker&) = delete;
  FloorWorker& operator=(const FloorWorker&) = delete;

  // Queues a job (from one thread only). Like a relay whose socket buffer is full, it waits
  // while the queue is full (at most 10 s). False once a job could not be delivered.
  bool submit(const std::string& bytes);
  // The worker thread, for its counters and for strace.
  Subject subject() const { return Subject{::getpid(), tid_.load()}; }

private:
  void run();
  // Waits for the next job or the stop; false once stopped.
  bool waitForJob();
  // Waits while the ring is full; false when the worker failed or 10 s ran out.
  bool waitForRoom(std::uint32_t next);

  // A ring of reused buffers with one writer (submit) and one reader (the worker): no lock and
  // no allocation, so the worker's system calls are the job's own, one futex wait when idle and
  // one wake-up of a waiting submit per half ring.
  static constexpr std::size_t kSlots = 64;
  std::array<std::string, kSlots> slots_;
  std::atomic<std::uint32_t> submitted_{0}; // also the futex word the worker sleeps on
  std::atomic<std::uint32_t> delivered_{0}; // and the one submit sleeps on while the ring is full
  std::atomic<bool> worker_asleep_{false};
  std::atomic<bool> submit_asleep_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> failed_{false};
  std::atomic<pid_t> tid_{-1};
  std::uint16_t printer_port_;
  int cpu_;
  std::thread thread_;
};
