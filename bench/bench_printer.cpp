// The benchmark printer's accept-and-drain loop. Connections are served one at a time, as every
// contender delivers one job at a time; a connection that stays silent for 10 s is given up.
#include "bench_printer.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

std::uint64_t jobHash(std::string_view bytes) {
  // Eight bytes a step keeps the printer far faster than any contender, even for the floor.
  std::uint64_t hash = 1469598103934665603ULL ^ bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + i, 8);
    hash = (hash ^ word) * 1099511628211ULL;
    hash ^= hash >> 29;
  }
  for (; i < bytes.size(); ++i) {
    hash = (hash ^ static_cast<unsigned char>(bytes[i])) * 1099511628211ULL;
  }
  return hash;
}

BenchPrinter::BenchPrinter() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 512) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) {
      ::close(fd);
    }
    return;
  }
  listen_fd_ = fd;
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

BenchPrinter::~BenchPrinter() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  if (thread_.joinable()) {
    thread_.join();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
  }
}

void BenchPrinter::serve() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        return;
      }
    }
    // A short poll so that the destructor is noticed without a wake-up pipe.
    pollfd waiting{listen_fd_, POLLIN, 0};
    if (::poll(&waiting, 1, 50) <= 0) {
      continue;
    }
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    receive(fd);
  }
}

void BenchPrinter::receive(int fd) {
  const timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  received_.clear();
  for (;;) {
    const ssize_t got = ::recv(fd, buffer_.data(), buffer_.size(), 0);
    if (got < 0) {
      ::close(fd);
      return; // silent or reset: not a delivered job
    }
    if (got == 0) {
      break;
    }
    received_.append(buffer_.data(), static_cast<std::size_t>(got));
  }
  PrintedJob job;
  job.done = std::chrono::steady_clock::now();
  // A printer ends the connection once it has the job; the agent waits for that end before it
  // calls the job sent, so the bookkeeping below comes after it.
  ::close(fd);
  // Hashed after the time stamp, so that checking the bytes costs the contender nothing.
  job.size = received_.size();
  job.hash = jobHash(received_);
  {
    std::lock_guard lock(mu_);
    done_.push_back(job);
  }
  changed_.notify_all();
}

std::size_t BenchPrinter::count() const {
  std::lock_guard lock(mu_);
  return done_.size();
}

bool BenchPrinter::waitFor(std::size_t total, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return done_.size() >= total; });
}

std::vector<PrintedJob> BenchPrinter::jobs(std::size_t from, std::size_t n) const {
  std::lock_guard lock(mu_);
  if (from >= done_.size()) {
    return {};
  }
  const std::size_t end = std::min(done_.size(), from + n);
  return {done_.begin() + static_cast<long>(from), done_.begin() + static_cast<long>(end)};
}

void BenchPrinter::clear() {
  std::lock_guard lock(mu_);
  done_.clear();
  done_.shrink_to_fit();
}
