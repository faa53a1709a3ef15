// The floor's worker thread: one blocking connect, write and close per job.
#include "bench_floor.hpp"

#include "bench_pinning.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <linux/futex.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// No time limits of its own, to stay at four system calls a job: a job of at most 24 000 bytes
// fits in loopback's socket buffers, and the printer accepts as fast as the floor connects.
bool bareTcpJob(std::uint16_t port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  for (std::size_t at = 0; ok && at < bytes.size();) {
    const ssize_t sent = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    ok = sent > 0;
    at += ok ? static_cast<std::size_t>(sent) : 0;
  }
  return ::close(fd) == 0 && ok;
}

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

FloorWorker::FloorWorker(std::uint16_t printer_port, int cpu)
    : printer_port_(printer_port), cpu_(cpu), thread_([this] { run(); }) {
  // The thread id is known within microseconds; the subject needs it.
  while (tid_.load() == -1) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

FloorWorker::~FloorWorker() {
  stopping_ = true;
  if (worker_asleep_.exchange(false)) {
    futexWake(submitted_);
  }
  thread_.join();
}

bool FloorWorker::waitForRoom(std::uint32_t next) {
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

bool FloorWorker::submit(const std::string& bytes) {
  const std::uint32_t next = submitted_.load();
  if (!waitForRoom(next) || failed_) {
    return false;
  }
  slots_[next % kSlots].assign(bytes); // within its capacity after the first round
  submitted_.store(next + 1);
  if (worker_asleep_.exchange(false)) {
    futexWake(submitted_);
  }
  return true;
}

bool FloorWorker::waitForJob() {
  for (;;) {
    const std::uint32_t seen = submitted_.load();
    if (stopping_) {
      return false;
    }
    if (seen != delivered_.load()) {
      return true;
    }
    worker_asleep_ = true;
    // Looked at again after announcing the sleep: a job or a stop that came just before is not
    // missed, and one that comes after changes the word or wakes the futex.
    if (submitted_.load() == seen && !stopping_) {
      futexWait(submitted_, seen);
    }
    worker_asleep_ = false;
  }
}

void FloorWorker::run() {
  if (cpu_ >= 0) {
    pinThisThread(cpu_);
  }
  tid_ = ::gettid();
  while (waitForJob()) {
    const std::uint32_t index = delivered_.load();
    if (!bareTcpJob(printer_port_, slots_[index % kSlots])) {
      failed_ = true;
    }
    delivered_.store(index + 1);
    // A submit waiting for room is woken once half the ring is free (or the floor failed),
    // not after every job.
    const bool half_free = submitted_.load() - (index + 1) <= kSlots / 2;
    if ((half_free || failed_) && submit_asleep_ && submit_asleep_.exchange(false)) {
      futexWake(delivered_);
    }
  }
}
