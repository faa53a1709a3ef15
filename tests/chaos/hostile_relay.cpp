// Plain sockets, non-blocking, with poll: the flood writers must notice a change of behaviour
// while the agent's window is shut. Server frames are written by hand, so that they can also be
// what no correct relay would send.
#include "chaos/hostile_relay.hpp"

#include "chaos/chaos_job.hpp"
#include "link/ws_handshake.hpp"

#include <arpa/inet.h>
#include <array>
#include <cctype>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr std::size_t kMaxRequestBytes = std::size_t{16} * 1024;
constexpr std::size_t kMaxInboundBytes = std::size_t{1024} * 1024;
// The chunk a flood writes again and again.
constexpr std::size_t kFloodChunkBytes = std::size_t{64} * 1024;
constexpr auto kOpenLimit = std::chrono::seconds(5);
constexpr auto kSoundCloseLimit = std::chrono::seconds(2);
constexpr int kPollMs = 50;
constexpr std::string_view kAuthConfirmed = R"({"Head":{"session_id":1,"status":1},"Body":{}})";
// Over the agent's 32768-byte message limit.
constexpr std::size_t kOversizeFrame = 40000;
// A large job, well within one message. The agent keeps up to 500 of them for the printer whose
// connect hangs, by design: 6 MB of the 16 MB that its memory may grow by.
constexpr std::size_t kFloodJobBytes = 12000;

std::string serverFrame(int first_byte, std::string_view payload) {
  std::string frame(1, static_cast<char>(first_byte));
  const std::size_t size = payload.size();
  if (size < 126) {
    frame.push_back(static_cast<char>(size));
  } else if (size <= 0xFFFF) {
    frame.push_back(static_cast<char>(126));
    frame.push_back(static_cast<char>(size >> 8));
    frame.push_back(static_cast<char>(size & 0xFF));
  } else {
    frame.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame.push_back(static_cast<char>((static_cast<std::uint64_t>(size) >> shift) & 0xFF));
    }
  }
  frame.append(payload);
  return frame;
}

std::string textFrame(std::string_view text) {
  return serverFrame(0x81, text);
}

struct Frame {
  int opcode = 0;
  std::string payload;
};

// The next whole frame of the agent off the front of `inbound`, unmasked.
std::optional<Frame> takeFrame(std::string& inbound) {
  if (inbound.size() < 2) {
    return std::nullopt;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(inbound.data());
  std::uint64_t size = bytes[1] & 0x7F;
  std::size_t offset = 2;
  const int extra = size == 127 ? 8 : (size == 126 ? 2 : 0);
  if (inbound.size() < offset + extra) {
    return std::nullopt;
  }
  if (extra > 0) {
    size = 0;
    for (int k = 0; k < extra; ++k) {
      size = (size << 8) | bytes[offset + k];
    }
  }
  offset += extra;
  const bool masked = (bytes[1] & 0x80) != 0;
  const std::size_t mask_at = offset;
  offset += masked ? 4 : 0;
  if (size > kMaxInboundBytes || inbound.size() < offset + size) {
    return std::nullopt;
  }
  Frame frame{bytes[0] & 0x0F, inbound.substr(offset, size)};
  for (std::size_t k = 0; masked && k < frame.payload.size(); ++k) {
    frame.payload[k] = static_cast<char>(frame.payload[k] ^ bytes[mask_at + k % 4]);
  }
  inbound.erase(0, offset + size);
  return frame;
}

// The value of header `name` in a request head, letter case aside; empty when absent.
std::string headerValue(std::string_view head, std::string_view name) {
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    at += 2;
    const std::size_t end = head.find("\r\n", at);
    const std::string_view line = head.substr(at, end - at);
    const std::size_t colon = line.find(':');
    bool same = colon == name.size();
    for (std::size_t k = 0; same && k < colon; ++k) {
      same = std::tolower(static_cast<unsigned char>(line[k])) ==
             std::tolower(static_cast<unsigned char>(name[k]));
    }
    if (same) {
      std::string_view value = line.substr(colon + 1);
      while (value.starts_with(' ')) {
        value.remove_prefix(1);
      }
      return std::string(value);
    }
    at = end;
  }
  return {};
}

// Reads what has come, waiting at most `limit_ms`; false at the end of the stream or a failure.
bool receiveSome(int fd, std::string& inbound, int limit_ms) {
  pollfd waiting{fd, POLLIN, 0};
  if (::poll(&waiting, 1, limit_ms) <= 0) {
    return true;
  }
  std::array<char, 16384> chunk{};
  const ssize_t count = ::recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
  if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR)) {
    return false;
  }
  if (count > 0) {
    inbound.append(chunk.data(), static_cast<std::size_t>(count));
  }
  return true;
}

void resetConnection(int fd) {
  const linger abort_on_close{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  ::close(fd);
}

} // namespace

HostileRelay::HostileRelay(Options options) : options_(std::move(options)), random_(options_.seed) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listen_fd_ < 0 ||
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

HostileRelay::~HostileRelay() {
  ending_ = true;
  {
    std::lock_guard lock(mu_);
    ++generation_;
  }
  if (thread_.joinable()) {
    thread_.join();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
  }
}

void HostileRelay::behave(std::optional<HostileKind> kind) {
  {
    std::lock_guard lock(mu_);
    kind_ = kind;
    ++generation_;
  }
  changed_.notify_all();
}

bool HostileRelay::waitForSoundSession(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return sound_live_; });
}

bool HostileRelay::sendSoundJob(std::string_view payload) {
  std::lock_guard lock(mu_);
  if (!sound_live_) {
    return false;
  }
  sound_jobs_.push_back(textFrame(chaosJobMessage(options_.sound_printer, payload)));
  return true;
}

std::size_t HostileRelay::hostileSessions() const {
  std::lock_guard lock(mu_);
  return hostile_sessions_;
}

bool HostileRelay::stillCurrent(std::uint64_t generation) const {
  std::lock_guard lock(mu_);
  return generation_ == generation && !ending_;
}

// Writes as the agent takes bytes; false when the connection failed, the behaviour changed
// (with a generation) or the deadline passed.
bool HostileRelay::writeAll(int fd, std::string_view bytes, std::optional<std::uint64_t> generation,
                            std::chrono::steady_clock::time_point deadline) {
  while (!bytes.empty()) {
    if ((generation && !stillCurrent(*generation)) || ending_ ||
        std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    pollfd waiting{fd, POLLOUT, 0};
    if (::poll(&waiting, 1, kPollMs) <= 0) {
      continue;
    }
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EINTR) {
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool HostileRelay::writeFor(int fd, std::string_view bytes, std::uint64_t generation) {
  return writeAll(fd, bytes, generation, std::chrono::steady_clock::time_point::max());
}

// The same chunk again and again, until the connection fails or the behaviour changes.
void HostileRelay::writeFlood(int fd, std::string_view chunk, std::uint64_t generation) {
  while (writeFor(fd, chunk, generation)) {
  }
}

void HostileRelay::serve() {
  while (!ending_) {
    pollfd waiting{listen_fd_, POLLIN, 0};
    if (::poll(&waiting, 1, 200) <= 0) {
      continue;
    }
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      runConnection(fd);
    }
  }
}

// The upgrade answered and the authentication confirmed; false when the agent did not get
// that far.
bool HostileRelay::openSession(int fd, std::string& inbound) {
  const auto deadline = std::chrono::steady_clock::now() + kOpenLimit;
  std::size_t head_end = std::string::npos;
  while ((head_end = inbound.find("\r\n\r\n")) == std::string::npos) {
    if (inbound.size() > kMaxRequestBytes || std::chrono::steady_clock::now() > deadline ||
        !receiveSome(fd, inbound, kPollMs)) {
      return false;
    }
  }
  const std::string key =
      headerValue(std::string_view(inbound).substr(0, head_end), "Sec-WebSocket-Key");
  inbound.erase(0, head_end + 4);
  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      wsAcceptFor(key) + "\r\nSec-WebSocket-Protocol: qorl\r\n\r\n";
  if (!writeAll(fd, answer, std::nullopt, deadline)) {
    return false;
  }
  std::optional<Frame> auth;
  while (!(auth = takeFrame(inbound))) {
    if (inbound.size() > kMaxInboundBytes || std::chrono::steady_clock::now() > deadline ||
        !receiveSome(fd, inbound, kPollMs)) {
      return false;
    }
  }
  return auth->opcode == 0x1 && writeAll(fd, textFrame(kAuthConfirmed), std::nullopt, deadline);
}

void HostileRelay::runConnection(int fd) {
  std::optional<HostileKind> kind;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    kind = kind_;
    generation = generation_;
  }
  std::string inbound;
  if (!openSession(fd, inbound)) {
    resetConnection(fd);
    return;
  }
  if (!kind) {
    runSound(fd, inbound, generation);
    return;
  }
  {
    std::lock_guard lock(mu_);
    ++hostile_sessions_;
  }
  runHostile(fd, *kind, generation);
  resetConnection(fd);
}

// A relay as it should be: pongs, the soak's jobs, and the close exchange. Ends with close 1001
// when the behaviour changes, which the agent answers by coming back.
void HostileRelay::runSound(int fd, std::string& inbound, std::uint64_t generation) {
  {
    std::lock_guard lock(mu_);
    sound_live_ = true;
    sound_jobs_.clear();
  }
  changed_.notify_all();
  const auto forever = std::chrono::steady_clock::time_point::max();
  bool open = true;
  while (open && stillCurrent(generation)) {
    std::deque<std::string> jobs;
    {
      std::lock_guard lock(mu_);
      jobs.swap(sound_jobs_);
    }
    for (const std::string& job : jobs) {
      open = open && writeAll(fd, job, generation, forever);
    }
    if (!open || !receiveSome(fd, inbound, kPollMs) || inbound.size() > kMaxInboundBytes) {
      break;
    }
    while (std::optional<Frame> frame = takeFrame(inbound)) {
      if (frame->opcode == 0x9) {
        open = writeAll(fd, serverFrame(0x8A, frame->payload), generation, forever);
      } else if (frame->opcode == 0x8) {
        writeAll(fd, serverFrame(0x88, frame->payload.substr(0, 2)), std::nullopt,
                 std::chrono::steady_clock::now() + kSoundCloseLimit);
        open = false;
        break;
      }
    }
  }
  {
    std::lock_guard lock(mu_);
    sound_live_ = false;
  }
  if (open) {
    // The relay goes away; the agent answers the close and comes back.
    const auto deadline = std::chrono::steady_clock::now() + kSoundCloseLimit;
    writeAll(fd, serverFrame(0x88, std::string("\x03\xe9", 2)), std::nullopt, deadline);
    std::string rest;
    while (std::chrono::steady_clock::now() < deadline && receiveSome(fd, rest, kPollMs)) {
      rest.clear();
    }
  }
  ::close(fd);
}

void HostileRelay::runHostile(int fd, HostileKind kind, std::uint64_t generation) {
  std::string chunk;
  switch (kind) {
  case HostileKind::ping_flood:
    for (int k = 0; k < 512; ++k) {
      chunk += serverFrame(0x89, "ping" + std::to_string(1000 + k));
    }
    writeFlood(fd, chunk, generation);
    return;
  case HostileKind::empty_flood:
    // The job holds the agent for its connect limit while the empty messages pile up.
    if (!writeFor(fd, textFrame(chaosJobMessage(options_.hanging_printer, "HOSTILE JOB\n")),
                  generation)) {
      return;
    }
    for (int k = 0; k < 8192; ++k) {
      chunk += "\x81";
      chunk.push_back('\0');
    }
    writeFlood(fd, chunk, generation);
    return;
  case HostileKind::job_flood:
    chunk = textFrame(chaosJobMessage(options_.hanging_printer, std::string(kFloodJobBytes, 'j')));
    writeFlood(fd, chunk, generation);
    return;
  case HostileKind::fragments: {
    // A text message begun, then empty continuation frames with pings between them, and now and
    // then one byte more, so that the message grows slowly towards the limit and never ends.
    if (!writeFor(fd, std::string("\x01\x00", 2), generation)) {
      return;
    }
    for (int k = 0; k < 4096; ++k) {
      chunk += std::string("\x89\x00", 2);
      chunk += k % 64 == 63 ? std::string("\x00\x01x", 3) : std::string("\x00\x00", 2);
    }
    writeFlood(fd, chunk, generation);
    return;
  }
  case HostileKind::garbage: {
    chunk.resize(kFloodChunkBytes);
    for (char& byte : chunk) {
      byte = static_cast<char>(random_() & 0xFF);
    }
    // Reserved bits set and a reserved opcode: no frame, whatever follows.
    chunk[0] = static_cast<char>(0xF3);
    writeFlood(fd, chunk, generation);
    return;
  }
  case HostileKind::oversize:
    if (std::bernoulli_distribution(0.5)(random_)) {
      // A header that announces a terabyte, and bytes without end behind it.
      std::string header("\x82\x7F\x00\x00\x01\x00\x00\x00\x00\x00", 10);
      if (!writeFor(fd, header, generation)) {
        return;
      }
      writeFlood(fd, std::string(kFloodChunkBytes, 'x'), generation);
      return;
    }
    writeFlood(fd, textFrame(std::string(kOversizeFrame, 'x')), generation);
    return;
  case HostileKind::reset: {
    const auto until =
        std::chrono::steady_clock::now() +
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(random_));
    while (std::chrono::steady_clock::now() < until && stillCurrent(generation)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (std::bernoulli_distribution(1.0 / 3)(random_)) {
      const std::string job = textFrame(chaosJobMessage(options_.sound_printer, "HOSTILE CUT\n"));
      writeFor(fd, std::string_view(job).substr(0, job.size() / 2), generation);
    }
    return;
  }
  }
}
