// Notes to systemd over its notification socket. A few lines of our own instead of libsystemd's
// sd_notify: that would add libsystemd-dev to every build machine and libsystemd0 to the
// package's dependencies for one datagram.
#include "shell/systemd_notify.hpp"

#include "shell/console.hpp"
#include "shell/file_io.hpp"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// NOTIFY_SOCKET's value as a socket address, or why it cannot be one.
struct NotifyAddress {
  sockaddr_un address{};
  socklen_t length = 0;
  std::string error;
};

NotifyAddress notifyAddress(std::string_view name) {
  NotifyAddress result;
  const bool is_path = name.front() == '/';
  if (!is_path && (name.front() != '@' || name.size() < 2)) {
    result.error = "it is neither an absolute path nor an abstract name after \"@\"";
    return result;
  }
  // A path keeps its terminating NUL inside sun_path; an abstract name is counted by its length
  // and starts with a NUL in place of the "@".
  const std::size_t room = sizeof(result.address.sun_path) - (is_path ? 1 : 0);
  if (name.size() > room) {
    result.error = "it is longer than a Unix socket address (" + std::to_string(room) + " bytes)";
    return result;
  }
  result.address.sun_family = AF_UNIX;
  std::memcpy(result.address.sun_path, name.data(), name.size());
  if (!is_path) {
    result.address.sun_path[0] = '\0';
  }
  result.length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (is_path ? 1 : 0));
  return result;
}

// Closes the socket however the send ends.
class SocketGuard {
public:
  explicit SocketGuard(int fd) : fd_(fd) {}
  ~SocketGuard() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;
  int fd() const { return fd_; }

private:
  int fd_;
};

// Sends one datagram.
SystemdNotifyResult sendDatagram(std::string_view state, const NotifyAddress& to,
                                 std::chrono::milliseconds send_timeout) {
  using Outcome = SystemdNotifyResult::Outcome;
  SocketGuard socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) {
    return {Outcome::failed, osErrorText(errno)};
  }
  // A datagram socket waits while the receiver's queue is full; systemd empties it at once
  // unless it is stuck, and then the agent must not hang with it.
  const bool wait = send_timeout.count() > 0;
  if (wait) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(send_timeout);
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(seconds.count());
    limit.tv_usec = static_cast<suseconds_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(send_timeout - seconds).count());
    if (::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
      return {Outcome::failed, osErrorText(errno)};
    }
  }
  const int flags = MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT);
  for (;;) {
    const ssize_t sent = ::sendto(socket.fd(), state.data(), state.size(), flags,
                                  reinterpret_cast<const sockaddr*>(&to.address), to.length);
    if (sent >= 0) {
      return {Outcome::sent, {}};
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait) {
        return {Outcome::queue_full, "its queue is full"};
      }
      return {Outcome::queue_full,
              "its queue stayed full for " + std::to_string(send_timeout.count()) + " ms"};
    }
    return {Outcome::failed, osErrorText(errno)};
  }
}

} // namespace

SystemdNotifyResult trySystemdNotify(std::string_view state, std::string_view notify_socket,
                                     std::chrono::milliseconds send_timeout) {
  if (notify_socket.empty()) {
    return {SystemdNotifyResult::Outcome::failed, "NOTIFY_SOCKET is not set"};
  }
  const NotifyAddress to = notifyAddress(notify_socket);
  if (!to.error.empty()) {
    return {SystemdNotifyResult::Outcome::failed, to.error};
  }
  return sendDatagram(state, to, send_timeout);
}

bool notifySystemd(std::string_view state, std::string_view notify_socket,
                   std::chrono::milliseconds send_timeout) {
  if (notify_socket.empty()) {
    return false;
  }
  const SystemdNotifyResult result = trySystemdNotify(state, notify_socket, send_timeout);
  if (result.outcome != SystemdNotifyResult::Outcome::sent) {
    reportSystemdNotifyFailure(state, notify_socket, result.error);
    return false;
  }
  return true;
}

void reportSystemdNotifyFailure(std::string_view state, std::string_view notify_socket,
                                std::string_view error) {
  printLine("Error notifying systemd of " + std::string(state) + " at " +
                std::string(notify_socket) + ": " + std::string(error),
            Severity::warning);
}

bool notifySystemd(std::string_view state) {
  const char* notify_socket = std::getenv("NOTIFY_SOCKET");
  return notifySystemd(state, notify_socket == nullptr ? std::string_view() : notify_socket);
}
