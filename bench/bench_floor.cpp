// The floor's worker thread: one blocking connect, write and close per job.
#include "bench_floor.hpp"

#include "bench_pinning.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// No time limits of its own, to stay at four system calls a job: a job of at most 24 000 bytes
// fits in loopback's socket buffers, and the printer accepts as fast as the floor connects.
namespace {

// A connected socket with the job written to it; -1 when either failed.
int connectAndWrite(std::uint16_t port, std::string_view bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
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
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

} // namespace

bool deliverBareJob(std::uint16_t port, std::string_view bytes) {
  const int fd = connectAndWrite(port, bytes);
  return fd >= 0 && ::close(fd) == 0;
}

// The benchmark's printer says nothing back, so the first read returns its end.
bool deliverConfirmedJob(std::uint16_t port, std::string_view bytes) {
  const int fd = connectAndWrite(port, bytes);
  if (fd < 0) {
    return false;
  }
  char scratch[256];
  bool ended = ::shutdown(fd, SHUT_WR) == 0;
  while (ended) {
    const ssize_t got = ::recv(fd, scratch, sizeof scratch, 0);
    if (got <= 0) {
      ended = got == 0;
      break;
    }
  }
  return ::close(fd) == 0 && ended;
}

FloorWorker::FloorWorker(std::uint16_t printer_port, int cpu)
    : printer_port_(printer_port), cpu_(cpu), thread_([this] { run(); }) {
  // The thread id is known within microseconds; the subject needs it.
  while (tid_.load() == -1) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

FloorWorker::~FloorWorker() {
  ring_.stop();
  thread_.join();
}

void FloorWorker::run() {
  if (cpu_ >= 0) {
    pinThisThread(cpu_);
  }
  tid_ = ::gettid();
  while (ring_.waitForJob()) {
    ring_.done(deliverBareJob(printer_port_, ring_.front()));
  }
}
