// The test printer: one thread accepts connections on loopback and handles them one by one.
#include "support/test_printer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

TestPrinter::TestPrinter(std::uint16_t port, Behaviour behaviour) : behaviour_(behaviour) {
  if (::pipe2(wake_fds_, O_CLOEXEC) != 0) {
    return;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return;
  }
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (behaviour_ == Behaviour::stall || behaviour_ == Behaviour::slow) {
    // A small window makes a writer stall after a few kilobytes.
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return;
  }
  port_ = ntohs(address.sin_port);
  listen_fd_ = fd;
  thread_ = std::thread([this] { serve(); });
}

TestPrinter::~TestPrinter() {
  if (thread_.joinable()) {
    const char wake = 0;
    (void)!::write(wake_fds_[1], &wake, 1);
    thread_.join();
  }
  for (int fd : held_) {
    ::close(fd);
  }
  for (int fd : {listen_fd_, wake_fds_[0], wake_fds_[1]}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

std::string TestPrinter::socket() const {
  return "127.0.0.1:" + std::to_string(port_);
}

bool TestPrinter::connectionWaits() const {
  pollfd waiting{listen_fd_, POLLIN, 0};
  return ::poll(&waiting, 1, 0) == 1;
}

std::vector<std::string> TestPrinter::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

bool TestPrinter::waitForConnections(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return connections_.size() >= count; });
}

// Reads until the peer closes (or resets), or until the printer is destroyed. In reset mode it
// stops after the first 1 000 bytes at most; in slow mode it takes 512 bytes every 50 ms.
std::string TestPrinter::readAll(int fd) {
  std::string bytes;
  char buffer[65536];
  std::size_t chunk = sizeof buffer;
  if (behaviour_ == Behaviour::reset) {
    chunk = 1000;
  } else if (behaviour_ == Behaviour::slow) {
    chunk = 512;
  }
  while (true) {
    pollfd watched[2] = {{fd, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0 || watched[1].revents != 0) {
      return bytes;
    }
    const ssize_t n = ::read(fd, buffer, chunk);
    if (n <= 0) {
      return bytes;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (behaviour_ == Behaviour::reset) {
      return bytes;
    }
    if (behaviour_ == Behaviour::slow) {
      pollfd wake{wake_fds_[0], POLLIN, 0};
      if (::poll(&wake, 1, 50) != 0) {
        return bytes;
      }
    }
  }
}

void TestPrinter::serve() {
  while (true) {
    // A printer that never accepts waits only for its end.
    pollfd watched[2] = {{behaviour_ == Behaviour::never_accept ? -1 : listen_fd_, POLLIN, 0},
                         {wake_fds_[0], POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0 || watched[1].revents != 0) {
      return;
    }
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    ++accepted_;
    if (behaviour_ == Behaviour::stall) {
      held_.push_back(fd);
      continue;
    }
    std::string bytes = readAll(fd);
    if (behaviour_ == Behaviour::reset) {
      // A zero linger time makes close() send RST instead of FIN.
      const linger abort_on_close{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    }
    // Recorded before the end, so that a sender that waits for our end finds the bytes here.
    {
      std::lock_guard lock(mu_);
      connections_.push_back(std::move(bytes));
    }
    changed_.notify_all();
    if (behaviour_ == Behaviour::keep_open) {
      held_.push_back(fd);
      continue;
    }
    ::close(fd);
  }
}
