// The printer's one thread accepts and reads connections one after another, as a real printer
// takes one job at a time, and carries out the switch to off itself.
#include "chaos/chaos_printer.hpp"

#include <arpa/inet.h>
#include <array>
#include <fcntl.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A job on loopback arrives in milliseconds; this only bounds an agent that stopped mid-job.
constexpr int kConnectionReadLimitMs = 15000;
constexpr auto kSwitchLimit = std::chrono::seconds(30);

int listenOn(std::uint16_t port, std::uint16_t& bound_port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  bound_port = ntohs(address.sin_port);
  return fd;
}

} // namespace

ChaosPrinter::ChaosPrinter(int index, std::function<void(int, std::string)> on_job)
    : index_(index), on_job_(std::move(on_job)) {
  if (::pipe2(wake_fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    return;
  }
  std::uint16_t port = 0;
  listen_fd_ = listenOn(0, port);
  if (listen_fd_ < 0) {
    return;
  }
  port_ = port;
  thread_ = std::thread([this] { serve(); });
}

ChaosPrinter::~ChaosPrinter() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  wake();
  if (thread_.joinable()) {
    thread_.join();
  }
  for (int fd : {listen_fd_, wake_fds_[0], wake_fds_[1]}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

void ChaosPrinter::wake() {
  const char byte = 0;
  (void)!::write(wake_fds_[1], &byte, 1);
}

bool ChaosPrinter::switchOff() {
  std::unique_lock lock(mu_);
  if (power_ != Power::on) {
    return power_ == Power::off;
  }
  power_ = Power::switching_off;
  lock.unlock();
  wake();
  lock.lock();
  return changed_.wait_for(lock, kSwitchLimit, [&] { return power_ == Power::off; });
}

bool ChaosPrinter::switchOn() {
  std::unique_lock lock(mu_);
  if (power_ != Power::off) {
    return power_ == Power::on;
  }
  // The agent's connections end in TIME_WAIT on its side, so the port is free at once; a retry
  // covers a bind that races another program's ephemeral port.
  const auto deadline = std::chrono::steady_clock::now() + kSwitchLimit;
  std::uint16_t bound = 0;
  int fd = -1;
  while ((fd = listenOn(port_, bound)) < 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (fd < 0) {
    return false;
  }
  listen_fd_ = fd;
  power_ = Power::on;
  lock.unlock();
  wake();
  return true;
}

void ChaosPrinter::readConnection(int fd) {
  std::string bytes;
  std::array<char, 65536> buffer{};
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectionReadLimitMs);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 100) <= 0) {
      continue;
    }
    const ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count <= 0) {
      break;
    }
    bytes.append(buffer.data(), static_cast<std::size_t>(count));
  }
  ::close(fd);
  if (!bytes.empty()) {
    on_job_(index_, std::move(bytes));
  }
}

// New connections must be refused without losing one that the kernel has already completed
// but nobody accepted yet: closing the listener would reset those, after the agent may have
// written its job into them and counted it delivered. So incoming packets are dropped first,
// the queue is emptied, and only then is the listener closed.
void ChaosPrinter::turnOff(int listen_fd) {
  std::array<sock_filter, 1> drop_all = {BPF_STMT(BPF_RET | BPF_K, 0)};
  sock_fprog program{1, drop_all.data()};
  ::setsockopt(listen_fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
  // A handshake already under way on loopback completes within microseconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::fcntl(listen_fd, F_SETFL, ::fcntl(listen_fd, F_GETFL) | O_NONBLOCK);
  while (true) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      break;
    }
    readConnection(fd);
  }
  ::close(listen_fd);
}

void ChaosPrinter::serve() {
  while (true) {
    int listen_fd = -1;
    bool switching_off = false;
    {
      std::lock_guard lock(mu_);
      if (ending_) {
        return;
      }
      switching_off = power_ == Power::switching_off;
      listen_fd = power_ == Power::off ? -1 : listen_fd_;
      if (switching_off) {
        listen_fd_ = -1;
      }
    }
    if (switching_off) {
      turnOff(listen_fd);
      {
        std::lock_guard lock(mu_);
        power_ = Power::off;
      }
      changed_.notify_all();
      continue;
    }
    std::array<pollfd, 2> watched = {{{wake_fds_[0], POLLIN, 0}, {listen_fd, POLLIN, 0}}};
    if (::poll(watched.data(), listen_fd >= 0 ? 2 : 1, 1000) <= 0) {
      continue;
    }
    if ((watched[0].revents & POLLIN) != 0) {
      std::array<char, 64> drained{};
      while (::read(wake_fds_[0], drained.data(), drained.size()) > 0) {
      }
    }
    if (listen_fd >= 0 && (watched[1].revents & POLLIN) != 0) {
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        readConnection(fd);
      }
    }
  }
}
