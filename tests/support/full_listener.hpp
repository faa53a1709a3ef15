// A printer address whose connection attempts hang, on loopback: a listener that never accepts
// and whose queue is full, so that Linux drops further SYNs and a connect neither succeeds nor
// fails. It stands for a printer behind a router that is off.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

class FullListener {
public:
  // Port 0 picks a free port.
  explicit FullListener(std::uint16_t port = 0) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ok_ = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          ::listen(listen_fd_, 0) == 0 &&
          ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    port_ = ntohs(address.sin_port);
    for (int i = 0; ok_ && i < 3; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      fillers_.push_back(fd);
    }
  }
  ~FullListener() {
    for (int fd : fillers_) {
      ::close(fd);
    }
    ::close(listen_fd_);
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  std::string socket() const { return "127.0.0.1:" + std::to_string(port_); }

private:
  int listen_fd_ = -1;
  bool ok_ = false;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};
