// Jobs handed from the harness to a floor's delivering thread: a ring of reused buffers with one
// writer (the harness) and one reader (the floor), no lock and no allocation, so that the
// floor's system calls are the job's own: one futex wait when it finds the ring empty, and one
// wake-up of a waiting writer per half ring.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

class JobRing {
public:
  // Queues a job (from one thread only). Like a relay whose socket buffer is full, it waits
  // while the ring is full (at most 10 s). False once the reader failed, or when the wait ran out.
  bool submit(std::string_view bytes);

  // The reader's side. Waits for the next job; false once stopped.
  bool waitForJob();
  // The job waitForJob found, until done() is called.
  const std::string& front() const;
  // The front job is handled (`ok` false: it could not be delivered, and submit gives up).
  void done(bool ok);

  // Ends waitForJob, now or at its next call.
  void stop();

private:
  // Waits while the ring is full; false when the reader failed or 10 s ran out.
  bool waitForRoom(std::uint32_t next);

  static constexpr std::size_t kSlots = 64;
  std::array<std::string, kSlots> slots_;
  std::atomic<std::uint32_t> submitted_{0}; // also the futex word the reader sleeps on
  std::atomic<std::uint32_t> delivered_{0}; // and the one submit sleeps on while the ring is full
  std::atomic<bool> reader_asleep_{false};
  std::atomic<bool> submit_asleep_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> failed_{false};
};
