// The printer's one thread accepts and reads connections one after another, as a real printer
// takes one job at a time, and carries out the switch to off itself.
#include "chaos/chaos_printer.hpp"

#include <arpa/inet.h>
#include <array>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A job on loopback arrives in milliseconds; this only bounds an agent that stopped mid-job.
constexpr int kConnectionReadLimitMs = 15000;
constexpr auto kSwitchLimit = std::chrono::seconds(30);
// How long a printer that lost the job in hand is busy, not accepting, before the power goes.
constexpr auto kBusyAfterCut = std::chrono::milliseconds(300);
// How long a power cut waits for a job to cut: a printer with kept jobs waiting gets its next
// connection only at their next retry.
constexpr int kCutWaitMs = 5000;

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

bool readable(int fd, int limit_ms) {
  pollfd waiting{fd, POLLIN, 0};
  return ::poll(&waiting, 1, limit_ms) > 0;
}

// Closes with a reset instead of an orderly end.
void resetConnection(int fd) {
  const linger abort_on_close{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  ::close(fd);
}

} // namespace

ChaosPrinter::ChaosPrinter(int index, std::uint64_t seed,
                           std::function<void(int, std::string)> on_job)
    : index_(index), on_job_(std::move(on_job)), random_(seed) {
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

std::size_t ChaosPrinter::jobsCut() const {
  std::lock_guard lock(mu_);
  return jobs_cut_;
}

// Two threads of the soak may switch one printer: the one that comes second waits for the
// switch-off under way.
bool ChaosPrinter::switchOff(bool cut_job) {
  std::unique_lock lock(mu_);
  if (power_ != Power::on) {
    return changed_.wait_for(lock, kSwitchLimit, [&] { return power_ == Power::off; });
  }
  power_ = Power::switching_off;
  cut_on_switch_off_ = cut_job;
  lock.unlock();
  wake();
  lock.lock();
  return changed_.wait_for(lock, kSwitchLimit, [&] { return power_ == Power::off; });
}

bool ChaosPrinter::switchOn() {
  std::unique_lock lock(mu_);
  if (!changed_.wait_for(lock, kSwitchLimit, [&] { return power_ != Power::switching_off; })) {
    return false;
  }
  if (power_ == Power::on) {
    return true;
  }
  // The agent's connections end in TIME_WAIT on its side, and reset ones leave nothing, so the
  // port is free at once; a retry covers a bind that races another program's ephemeral port.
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

std::chrono::steady_clock::time_point ChaosPrinter::lastJobAt() const {
  std::lock_guard lock(mu_);
  return last_job_at_;
}

void ChaosPrinter::readConnection(int fd) {
  std::string bytes;
  std::array<char, 65536> buffer{};
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectionReadLimitMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!readable(fd, 100)) {
      continue;
    }
    const ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count <= 0) {
      break;
    }
    const std::size_t room = kMaxConnectionBytes - bytes.size();
    bytes.append(buffer.data(), std::min(room, static_cast<std::size_t>(count)));
  }
  ::close(fd);
  if (!bytes.empty()) {
    {
      std::lock_guard lock(mu_);
      last_job_at_ = std::chrono::steady_clock::now();
    }
    on_job_(index_, std::move(bytes));
  }
}

// Takes the next connection and reads only the beginning of its job (past its first line, so
// that the copy still tells which job it began), then resets it. False when no job came in
// time or it was too short to cut.
bool ChaosPrinter::cutNextJob(int listen_fd) {
  if (!readable(listen_fd, kCutWaitMs)) {
    return false;
  }
  const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  std::array<char, 65536> buffer{};
  ssize_t seen = 0;
  std::size_t first_line = std::string_view::npos;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCutWaitMs);
  while (first_line == std::string_view::npos && std::chrono::steady_clock::now() < deadline) {
    if (!readable(fd, 50)) {
      continue;
    }
    seen = ::recv(fd, buffer.data(), buffer.size(), MSG_PEEK);
    if (seen <= 0) {
      break;
    }
    first_line = std::string_view(buffer.data(), static_cast<std::size_t>(seen)).find('\n');
  }
  if (first_line == std::string_view::npos || static_cast<std::size_t>(seen) < first_line + 2) {
    readConnection(fd); // nothing to cut: printed whole
    return false;
  }
  const std::size_t keep = std::uniform_int_distribution<std::size_t>(
      first_line + 1, static_cast<std::size_t>(seen) - 1)(random_);
  const ssize_t taken = ::recv(fd, buffer.data(), keep, 0);
  resetConnection(fd);
  if (taken > 0) {
    on_job_(index_, std::string(buffer.data(), static_cast<std::size_t>(taken)));
  }
  return true;
}

void ChaosPrinter::serve() {
  while (true) {
    int listen_fd = -1;
    bool switching_off = false;
    bool cut_job = false;
    {
      std::lock_guard lock(mu_);
      if (ending_) {
        return;
      }
      switching_off = power_ == Power::switching_off;
      cut_job = cut_on_switch_off_;
      listen_fd = power_ == Power::off ? -1 : listen_fd_;
      if (switching_off) {
        listen_fd_ = -1;
      }
    }
    if (switching_off) {
      const bool cut = cut_job && cutNextJob(listen_fd);
      if (cut) {
        // The printer was busy with the job it lost: connections that came meanwhile wait in
        // the accept queue, and are reset with the listener.
        std::this_thread::sleep_for(kBusyAfterCut);
      }
      ::close(listen_fd);
      {
        std::lock_guard lock(mu_);
        power_ = Power::off;
        jobs_cut_ += cut ? 1 : 0;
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
