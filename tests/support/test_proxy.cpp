// The test CONNECT proxy over plain sockets: one thread accepts, one thread per connection reads
// the request, answers it and then copies bytes both ways.
#include "support/test_proxy.hpp"

#include "shell/ascii_case.hpp"
#include "support/test_relay.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A client or target that stalls must not hang a test for ever.
constexpr int kStallMillis = 10000;
// Checked against what is already held before a new chunk is added: at exactly 16384 bytes another
// 4096 may still come in, and at 20480 without an empty line the connection is dropped on the next
// pass.
constexpr std::size_t kMaxRequestHead = std::size_t{16} * 1024;

// Blocks until every byte is handed to the kernel, as one send() may take only part of them.
// MSG_NOSIGNAL turns a write to a closed peer into a false result; otherwise SIGPIPE would end the
// whole test program. Empty input succeeds at once.
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const long sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// A hang-up or socket error also counts as readable, so the recv() that follows reports it.
// Timeout and poll failure both give false.
bool waitReadable(int fd, int millis) {
  pollfd waiting{fd, POLLIN, 0};
  return poll(&waiting, 1, millis) > 0;
}

// The value of header `name` in a request head, letter case aside; empty when absent.
std::string headerValue(std::string_view head, std::string_view name) {
  // The first CRLF ends the request line, so the search starts with the headers. The loop stops at
  // the CRLF of the closing empty line, where line_start + 2 equals the size of the head.
  std::size_t line_start = head.find("\r\n");
  while (line_start != std::string_view::npos && line_start + 2 < head.size()) {
    line_start += 2;
    const std::size_t line_end = head.find("\r\n", line_start);
    const std::string_view line = head.substr(line_start, line_end - line_start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && equalsIgnoringAsciiCase(line.substr(0, colon), name)) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') {
        value.remove_prefix(1);
      }
      return std::string(value);
    }
    line_start = line_end;
  }
  return {};
}

std::string reasonFor(int status) {
  switch (status) {
  case 200:
    return "Connection established";
  case 400:
    return "Bad Request";
  case 403:
    return "Forbidden";
  case 405:
    return "Method Not Allowed";
  case 407:
    return "Proxy Authentication Required";
  case 502:
    return "Bad Gateway";
  case 503:
    return "Service Unavailable";
  default:
    return "Refused";
  }
}

std::string answerHead(int status, std::string_view extra_headers = {}) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonFor(status) + "\r\n";
  head += extra_headers;
  // A 2xx answer to CONNECT has no body length, because tunnel bytes follow its empty line
  // directly. 407 / 100 is 4, so a refusal does get the header and the client knows that nothing
  // follows.
  if (status / 100 != 2) {
    head += "Content-Length: 0\r\n";
  }
  return head + "\r\n";
}

// A TCP connection to host:port, or -1. Only addresses: names come from the proxy's own map, so
// that no test waits on a DNS server.
int dial(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // With these flags getaddrinfo() fails at once for a name or a service word instead of looking
  // it up; serve() turns the resulting -1 into a 502.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) {
    return -1;
  }
  int fd = -1;
  // Tries each address until one connects. A failed socket is closed and fd set back to -1, which
  // keeps the loop going and is also the result when none answers.
  for (addrinfo* at = found; at != nullptr && fd < 0; at = at->ai_next) {
    fd = socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
    if (fd >= 0 && connect(fd, at->ai_addr, at->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

} // namespace

TestProxy::TestProxy(Options options) : options_(std::move(options)) {
  if (pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    return;
  }
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  // sin_port was left 0, so the kernel chose the port and getsockname() reported it. The thread
  // starts last, once listen_fd_ and the pipe are ready for it to poll.
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TestProxy::~TestProxy() {
  // The flag must be set before the byte is written: the acceptor wakes, checks stopping_ and
  // leaves. Nobody reads the byte, so the pipe stays readable and the wake-up can't be missed.
  stopping_ = true;
  if (wake_pipe_[1] >= 0) {
    const char byte = 0;
    [[maybe_unused]] const auto written = write(wake_pipe_[1], &byte, 1);
  }
  // Joined before the sweep below, so no connection can be added after the open descriptors have
  // been shut down.
  if (acceptor_.joinable()) {
    acceptor_.join();
  }
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mu_);
    // shutdown() wakes threads blocked in poll(), recv() or send() but leaves the descriptors
    // open; each thread closes its own through forget().
    for (const int fd : open_fds_) {
      shutdown(fd, SHUT_RDWR);
    }
    // The threads are moved out and joined without the lock, since each one takes mu_ in forget()
    // before it ends. Joining under the lock would deadlock.
    connections.swap(connections_);
  }
  for (std::thread& connection : connections) {
    connection.join();
  }
  for (const int fd : {listen_fd_, wake_pipe_[0], wake_pipe_[1]}) {
    if (fd >= 0) {
      close(fd);
    }
  }
}

std::string TestProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> TestProxy::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void TestProxy::track(int fd) {
  std::lock_guard lock(mu_);
  open_fds_.insert(fd);
}

void TestProxy::forget(int fd) {
  {
    std::lock_guard lock(mu_);
    // Taken out of the set before close(): once closed, the number may be reused, and the
    // destructor could then shut down an unrelated descriptor.
    open_fds_.erase(fd);
  }
  close(fd);
}

void TestProxy::acceptLoop() {
  while (!stopping_) {
    std::array<pollfd, 2> waiting{{{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}}};
    if (poll(waiting.data(), waiting.size(), -1) <= 0 || (waiting[1].revents & POLLIN) != 0) {
      continue;
    }
    const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      continue;
    }
    std::lock_guard lock(mu_);
    // Registering the descriptor and starting its thread happen under one lock, so the destructor
    // finds both or neither.
    if (stopping_) {
      close(client);
      return;
    }
    open_fds_.insert(client);
    connections_.emplace_back([this, client] { serve(client); });
  }
}

void TestProxy::serve(int client) {
  // The request head; bytes after it already belong to the tunnel.
  std::string received;
  std::size_t head_end = std::string::npos;
  while ((head_end = received.find("\r\n\r\n")) == std::string::npos) {
    std::array<char, 4096> chunk{};
    const long got =
        waitReadable(client, kStallMillis) ? recv(client, chunk.data(), chunk.size(), 0) : -1;
    if (got <= 0 || received.size() > kMaxRequestHead) {
      forget(client);
      return;
    }
    received.append(chunk.data(), static_cast<std::size_t>(got));
  }
  // The head keeps its empty line. What remains in received was sent early by the client and goes
  // to the target once the tunnel is open.
  const std::string head = received.substr(0, head_end + 4);
  received.erase(0, head_end + 4);
  {
    std::lock_guard lock(mu_);
    // Recorded before any answer, so a client that has its answer, or was hung up on, already
    // finds its request in requests().
    requests_.push_back(head);
  }
  if (options_.close_without_answer) {
    forget(client);
    return;
  }

  // "CONNECT host:port HTTP/1.1", the host in brackets when it is an IPv6 address.
  const std::string line = head.substr(0, head.find("\r\n"));
  const std::size_t first_space = line.find(' ');
  const std::size_t second_space = line.find(' ', first_space + 1);
  const std::string method = line.substr(0, first_space);
  const std::string target = first_space == std::string::npos || second_space == std::string::npos
                                 ? std::string()
                                 : line.substr(first_space + 1, second_space - first_space - 1);
  // Closes the client as well, so a caller must return right after it and not touch the descriptor
  // again.
  const auto refuse = [&](int status, std::string_view extra_headers = {}) {
    sendAll(client, answerHead(status, extra_headers));
    forget(client);
  };
  if (method != "CONNECT") {
    refuse(405);
    return;
  }
  // Comes before the credentials check, so a fixed status wins over a 407, while a method other
  // than CONNECT still gets 405.
  if (options_.refuse_status != 0) {
    refuse(options_.refuse_status);
    return;
  }
  if (!options_.user.empty()) {
    // The value must match exactly, scheme included: user "a" with password "b" needs "Basic
    // YTpi". A missing header reads as empty and so gets the 407 too.
    const std::string expected =
        "Basic " + encodeBase64ForTest(options_.user + ":" + options_.password);
    if (headerValue(head, "Proxy-Authorization") != expected) {
      refuse(407, "Proxy-Authenticate: Basic realm=\"ostrevan-test\"\r\n");
      return;
    }
  }
  // The last colon splits off the port, as an IPv6 host has colons of its own: "[::1]:443" gives
  // "[::1]" and "443", then "::1" without brackets. Rejecting a colon at 0 also keeps host.front()
  // off an empty string.
  const std::size_t colon = target.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    refuse(400);
    return;
  }
  std::string host = target.substr(0, colon);
  const std::string port = target.substr(colon + 1);
  if (host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::transform(host.begin(), host.end(), host.begin(), asciiLower);
  if (const auto known = options_.hosts.find(host); known != options_.hosts.end()) {
    host = known->second;
  }
  const int upstream = dial(host, port);
  if (upstream < 0) {
    refuse(502);
    return;
  }
  // Tracked first, then stopping_ is checked. If the destructor's sweep came before track(), the
  // flag is already set and seen here; if it comes later, it finds the descriptor and shuts it
  // down.
  track(upstream);
  if (stopping_ || !sendAll(client, answerHead(200)) || !sendAll(upstream, received)) {
    forget(upstream);
    forget(client);
    return;
  }
  splice(client, upstream);
  forget(upstream);
  forget(client);
}

void TestProxy::splice(int client, int target) {
  // A tunnel may stay idle as long as the link does; the destructor's shutdown ends the wait.
  while (!stopping_) {
    std::array<pollfd, 2> waiting{{{client, POLLIN, 0}, {target, POLLIN, 0}}};
    if (poll(waiting.data(), waiting.size(), 1000) < 0) {
      return;
    }
    for (const pollfd& side : waiting) {
      if (side.revents == 0) {
        continue;
      }
      std::array<char, 16384> chunk{};
      const long got = recv(side.fd, chunk.data(), chunk.size(), 0);
      const int other = side.fd == client ? target : client;
      // The end of either side ends the tunnel in both directions, and serve() then closes both.
      // The test on got comes first, so a negative count never reaches the cast to size_t.
      if (got <= 0 ||
          !sendAll(other, std::string_view(chunk.data(), static_cast<std::size_t>(got)))) {
        return;
      }
    }
  }
}
