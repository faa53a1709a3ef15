// Notes to systemd about the service's state ("READY=1", "STATUS=…", "STOPPING=1"), for a unit
// of Type=notify: one datagram to the Unix socket that systemd names in NOTIFY_SOCKET.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

// systemd reads its notification socket at once; a queue that stays full this long means it is
// stuck, and the agent goes on without it.
inline constexpr std::chrono::milliseconds kSystemdNotifyTimeout{2000};

// Sends `state` to the socket named by the NOTIFY_SOCKET environment variable and returns whether
// it went out. Without that variable (the agent is not run by systemd) it does nothing. A failure
// is printed here, once, with its reason.
bool notifySystemd(std::string_view state);

// The same, to `notify_socket` as NOTIFY_SOCKET would name it: a path, or an abstract socket's
// name after an "@". Empty: nothing to do. A `send_timeout` of 0 never waits.
bool notifySystemd(std::string_view state, std::string_view notify_socket,
                   std::chrono::milliseconds send_timeout = kSystemdNotifyTimeout);

// One try to send `state`, printing nothing: what came of it, for a caller that tries again.
struct SystemdNotifyResult {
  enum class Outcome { sent, queue_full, failed };
  Outcome outcome = Outcome::failed;
  std::string error; // why it was not sent
};
SystemdNotifyResult trySystemdNotify(std::string_view state, std::string_view notify_socket,
                                     std::chrono::milliseconds send_timeout);
// The line a failed notification prints: "Error notifying systemd of STATE at SOCKET: ERROR".
void reportSystemdNotifyFailure(std::string_view state, std::string_view notify_socket,
                                std::string_view error);
