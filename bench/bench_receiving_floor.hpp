// The receiving floor: the least any agent can do for a job. A thread of the harness, on the
// contender's CPU, holds a WebSocket link to the benchmark relay like the agent's (the same
// upgrade and authentication, the same socket options), reads each job's frame from it to its
// last byte, and then delivers the job's bytes, which the harness put ready in a ring (no JSON,
// no Base64), with the floor's connect, write and close. Against the floor, it adds what every
// contender does and the floor does not: the kernel's receive of the relay's message.
//
// The confirming floor is the same worker delivering with deliverConfirmedJob: it also waits for
// the printer to end the connection after its own end, as the agent must before a job is sent.
#pragma once

#include "bench_counters.hpp"
#include "bench_job_ring.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class ReceivingFloorWorker {
public:
  // Starts the thread, which dials the relay at once: the harness then accepts the link.
  // `cpu` -1 leaves the thread where the harness runs.
  enum class Delivery { bare, confirmed };
  ReceivingFloorWorker(std::uint16_t relay_port, std::uint16_t printer_port, int cpu,
                       Delivery delivery);
  ~ReceivingFloorWorker();
  ReceivingFloorWorker(const ReceivingFloorWorker&) = delete;
  ReceivingFloorWorker& operator=(const ReceivingFloorWorker&) = delete;

  // Waits (at most `limit`) until the link is open and authenticated; the error when it is not.
  std::string waitUntilLinked(std::chrono::milliseconds limit);
  // Puts a job's bytes in the ring, before its frame goes to the relay (from one thread only):
  // the worker finds them there when the frame has come.
  bool submit(std::string_view job) { return ring_.submit(job); }
  // The worker thread, for its counters and for strace.
  Subject subject() const { return Subject{::getpid(), tid_.load()}; }

private:
  void run();
  // The upgrade, the authentication message and the relay's confirmation.
  bool openLink();
  // Reads until a whole frame lies at the start of the buffer and drops it; its opcode, or -1
  // when the link failed.
  int readFrame();
  // Reads more of the relay's bytes into the buffer; false when the link failed or closed.
  bool readMore();

  JobRing ring_;
  std::atomic<pid_t> tid_{-1};
  std::atomic<int> fd_{-1};
  std::atomic<bool> linked_{false};
  std::atomic<bool> stopping_{false};
  std::string error_; // why the link did not open; written before `finished_`
  std::atomic<bool> finished_{false};
  std::uint16_t relay_port_;
  std::uint16_t printer_port_;
  int cpu_;
  Delivery delivery_;
  // Room for a read of 64 KiB (as the agent's, a whole message of the relay's largest) after
  // what is still unread.
  std::vector<char> buffer_ = std::vector<char>(std::size_t{128} * 1024);
  std::size_t begin_ = 0; // unread bytes are [begin_, end_)
  std::size_t end_ = 0;
  std::thread thread_;
};
