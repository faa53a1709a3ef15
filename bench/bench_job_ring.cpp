// The floors' job ring: one writer, one reader, futex waits on both sides.
#include "bench_job_ring.hpp"

#include <chrono>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::uint32_t* futexWord(std::atomic<std::uint32_t>& word) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  return reinterpret_cast<std::uint32_t*>(&word);
}

// Returns at once when the word is no longer `seen`; `limit` null waits for a wake-up.
void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t seen,
               const timespec* limit = nullptr) {
  ::syscall(SYS_futex, futexWord(word), FUTEX_WAIT_PRIVATE, seen, limit, nullptr, 0);
}

void futexWake(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, futexWord(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

} // namespace

bool JobRing::waitForRoom(std::uint32_t next) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const std::uint32_t seen = delivered_.load();
    if (next - seen < kSlots) {
      return true;
    }
    if (failed_ || std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    submit_asleep_ = true;
    // As in waitForJob; the time limit only bounds a wait whose wake-up went astray.
    const timespec limit{0, 100'000'000};
    if (delivered_.load() == seen && !failed_) {
      futexWait(delivered_, seen, &limit);
    }
    submit_asleep_ = false;
  }
}

bool JobRing::submit(std::string_view bytes) {
  const std::uint32_t next = submitted_.load();
  if (!waitForRoom(next) || failed_) {
    return false;
  }
  slots_[next % kSlots].assign(bytes); // within its capacity after the first round
  submitted_.store(next + 1);
  if (reader_asleep_.exchange(false)) {
    futexWake(submitted_);
  }
  return true;
}

bool JobRing::waitForJob() {
  for (;;) {
    const std::uint32_t seen = submitted_.load();
    if (stopping_) {
      return false;
    }
    if (seen != delivered_.load()) {
      return true;
    }
    reader_asleep_ = true;
    // Looked at again after announcing the sleep: a job or a stop that came just before is not
    // missed, and one that comes after changes the word or wakes the futex.
    if (submitted_.load() == seen && !stopping_) {
      futexWait(submitted_, seen);
    }
    reader_asleep_ = false;
  }
}

const std::string& JobRing::front() const {
  return slots_[delivered_.load() % kSlots];
}

void JobRing::done(bool ok) {
  if (!ok) {
    failed_ = true;
  }
  const std::uint32_t index = delivered_.load() + 1;
  delivered_.store(index);
  // A submit waiting for room is woken once half the ring is free (or the reader failed), not
  // after every job.
  const bool half_free = submitted_.load() - index <= kSlots / 2;
  if ((half_free || failed_) && submit_asleep_ && submit_asleep_.exchange(false)) {
    futexWake(delivered_);
  }
}

void JobRing::stop() {
  stopping_ = true;
  if (reader_asleep_.exchange(false)) {
    futexWake(submitted_);
  }
}
