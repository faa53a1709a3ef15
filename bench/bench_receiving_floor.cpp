// The receiving floor's worker thread: a blocking WebSocket link to the relay, one frame read to
// its end per job, then the floor's delivery of the job's bytes from the ring (bare, or confirmed
// by the printer's end).
#include "bench_receiving_floor.hpp"

#include "bench_floor.hpp"
#include "bench_pinning.hpp"
#include "bench_relay.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// How much one read asks for, as the agent's link does: a whole message of the relay's largest.
constexpr std::size_t kReadChunk = std::size_t{64} * 1024;

constexpr int kOpcodeClose = 0x8;

// The agent's relay socket options: TCP keep-alive after 60 s idle, every 10 s, 6 probes, and
// nothing else (no TCP_NODELAY: the link sends one message per connection). The agent's socket is
// non-blocking under its event loop; this one blocks in recv, the least a reader can do.
void setAgentSocketOptions(int fd) {
  const int on = 1;
  const int idle = 60;
  const int interval = 10;
  const int count = 6;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// A client's masked text frame (a zero mask: the relay unmasks it all the same).
std::string maskedTextFrame(std::string_view payload) {
  std::string frame;
  frame.push_back(static_cast<char>(0x81));
  frame.push_back(static_cast<char>(0x80 | payload.size())); // under 126 bytes
  frame.append(4, '\0');
  frame.append(payload);
  return frame;
}

} // namespace

ReceivingFloorWorker::ReceivingFloorWorker(std::uint16_t relay_port, std::uint16_t printer_port,
                                           int cpu, Delivery delivery)
    : relay_port_(relay_port), printer_port_(printer_port), cpu_(cpu), delivery_(delivery),
      thread_([this] { run(); }) {
  // The thread id is known within microseconds; the subject needs it.
  while (tid_.load() == -1) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

ReceivingFloorWorker::~ReceivingFloorWorker() {
  stopping_ = true;
  ring_.stop();
  // Ends a recv that waits for the relay.
  const int fd = fd_.load();
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
  }
  thread_.join();
  if (fd_.load() >= 0) {
    ::close(fd_.load());
  }
}

std::string ReceivingFloorWorker::waitUntilLinked(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!linked_ && !finished_ && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (linked_) {
    return {};
  }
  return finished_ ? "receiving floor: " + error_ : "receiving floor: no link within the limit";
}

bool ReceivingFloorWorker::readMore() {
  if (buffer_.size() - end_ < kReadChunk) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  const ssize_t got = ::recv(fd_, buffer_.data() + end_, kReadChunk, 0);
  if (got <= 0) {
    return false;
  }
  end_ += static_cast<std::size_t>(got);
  return true;
}

int ReceivingFloorWorker::readFrame() {
  for (;;) {
    const std::size_t size = frameSize(std::string_view(buffer_.data() + begin_, end_ - begin_));
    if (size != 0 && end_ - begin_ >= size) {
      const int opcode = buffer_[begin_] & 0x0F;
      begin_ += size;
      if (begin_ == end_) {
        begin_ = end_ = 0;
      }
      return opcode;
    }
    if (size > kReadChunk || !readMore()) {
      return -1;
    }
  }
}

bool ReceivingFloorWorker::openLink() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error_ = "no socket";
    return false;
  }
  fd_ = fd;
  setAgentSocketOptions(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(relay_port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bounds the opening exchange; the job loop then waits as long as the relay is silent.
  const timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string host = "127.0.0.1:" + std::to_string(relay_port_);
  const std::string request = "GET /ws/ HTTP/1.1\r\nHost: " + host +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: qorl\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      !sendAll(fd, request)) {
    error_ = "cannot reach the relay";
    return false;
  }
  // The upgrade answer's head; what follows it is the WebSocket stream.
  for (;;) {
    const std::string_view read(buffer_.data(), end_);
    const std::size_t head_end = read.find("\r\n\r\n");
    if (head_end != std::string_view::npos) {
      if (read.substr(0, 12) != "HTTP/1.1 101") {
        error_ = "the relay refused the upgrade";
        return false;
      }
      begin_ = head_end + 4;
      break;
    }
    if (!readMore()) {
      error_ = "no upgrade answer";
      return false;
    }
  }
  if (!sendAll(fd, maskedTextFrame(R"({"account":"bench","thread":"qorl"})")) ||
      readFrame() != 0x1) {
    error_ = "no confirmation of the authentication";
    return false;
  }
  const timeval none{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  return true;
}

void ReceivingFloorWorker::run() {
  if (cpu_ >= 0) {
    pinThisThread(cpu_);
  }
  tid_ = ::gettid();
  if (openLink()) {
    linked_ = true;
    // Each data frame is one job, whose bytes wait in the ring since before the frame was sent.
    for (int opcode = readFrame(); opcode != -1 && opcode != kOpcodeClose && !stopping_;
         opcode = readFrame()) {
      if (!ring_.waitForJob()) {
        break;
      }
      ring_.done(delivery_ == Delivery::confirmed
                     ? deliverConfirmedJob(printer_port_, ring_.front())
                     : deliverBareJob(printer_port_, ring_.front()));
    }
  }
  // The relay's close is answered by dropping the connection, which ends its wait; the
  // descriptor itself is closed once the thread is joined.
  if (const int fd = fd_.load(); fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
  }
  finished_ = true;
}
