// The floor: what this machine can do with the same jobs. A thread of the harness, on the
// contender's CPU, delivers each job on a fresh connection (connect, write, close) with no
// WebSocket, JSON or Base64, so that its CPU time and system calls can be read like a
// contender's. It receives nothing: its jobs come from a ring in memory.
#pragma once

#include "bench_counters.hpp"
#include "bench_job_ring.hpp"

#include <atomic>
#include <cstdint>
#include <string_view>
#include <thread>

// One job on a fresh connection to the printer on 127.0.0.1: a blocking connect, write and close.
bool deliverBareJob(std::uint16_t port, std::string_view bytes);
// The same, but the job counts only once the printer has ended the connection after ours, as
// the agent's "sent" does: a blocking connect, write, shutdown, a read that waits for the
// printer's end, and close.
bool deliverConfirmedJob(std::uint16_t port, std::string_view bytes);

class FloorWorker {
public:
  // `cpu` -1 leaves the thread where the harness runs.
  FloorWorker(std::uint16_t printer_port, int cpu);
  ~FloorWorker();
  FloorWorker(const FloorWorker&) = delete;
  FloorWorker& operator=(const FloorWorker&) = delete;

  // Queues a job (from one thread only); see JobRing::submit.
  bool submit(std::string_view bytes) { return ring_.submit(bytes); }
  // The worker thread, for its counters and for strace.
  Subject subject() const { return Subject{::getpid(), tid_.load()}; }

private:
  void run();

  JobRing ring_;
  std::atomic<pid_t> tid_{-1};
  std::uint16_t printer_port_;
  int cpu_;
  std::thread thread_;
};
