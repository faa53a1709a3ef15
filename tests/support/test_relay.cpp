// The scriptable test relay over plain sockets and OpenSSL; server-side framing of its own so
// that it can also send what a correct server never would.
#include "support/test_relay.hpp"

#include "link/ws_handshake.hpp"

#include <arpa/inet.h>
#include <cctype>
#include <limits>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// The header holds the handle as void* so that tests including it need no OpenSSL headers; the
// casts back are made in this file.
SSL* asSsl(void* ssl) {
  return static_cast<SSL*>(ssl);
}

// poll() takes its timeout as an int of milliseconds; a negative value would make it wait without
// limit.
int millis(std::chrono::milliseconds timeout) {
  return static_cast<int>(timeout.count());
}

// The value of header `name` in a request head, letter case aside; empty when absent.
std::string headerValue(const std::string& head, std::string_view name) {
  std::size_t line_start = head.find("\r\n");
  while (line_start != std::string::npos && line_start + 2 < head.size()) {
    line_start += 2;
    const std::size_t line_end = head.find("\r\n", line_start);
    const std::string line = head.substr(line_start, line_end - line_start);
    const std::size_t colon = line.find(':');
    // Comparing lengths first keeps name[k] in range. It also skips lines without a colon, whose
    // position is npos. The casts to unsigned char are needed because tolower() is undefined for
    // negative char values.
    if (colon == name.size()) {
      bool same = true;
      for (std::size_t k = 0; k < colon; ++k) {
        same = same && std::tolower(static_cast<unsigned char>(line[k])) ==
                           std::tolower(static_cast<unsigned char>(name[k]));
      }
      if (same) {
        std::size_t value_start = colon + 1;
        while (value_start < line.size() && line[value_start] == ' ') {
          ++value_start;
        }
        return line.substr(value_start);
      }
    }
    line_start = line_end;
  }
  return {};
}

// Builds a WebSocket frame header without the mask bit, as a server's frames are unmasked. Sizes
// up to 125 fit the second byte; 300 becomes 126, 0x01, 0x2C; 70000 becomes 127 and eight bytes
// ending in 0x01, 0x11, 0x70. The first byte is taken as given, so invalid combinations can be
// sent too.
std::string frameHeader(int first_byte, std::size_t size) {
  std::string header;
  header.push_back(static_cast<char>(first_byte));
  if (size < 126) {
    header.push_back(static_cast<char>(size));
  } else if (size <= 0xFFFF) {
    header.push_back(static_cast<char>(126));
    header.push_back(static_cast<char>(size >> 8));
    header.push_back(static_cast<char>(size & 0xFF));
  } else {
    header.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      // Widened to 64 bits first, since a shift by 56 would be undefined where size_t has only 32.
      header.push_back(static_cast<char>((static_cast<std::uint64_t>(size) >> shift) & 0xFF));
    }
  }
  return header;
}

} // namespace

std::string encodeBase64ForTest(std::string_view bytes) {
  // Four characters for each started group of three bytes: 5 bytes give 4 * (7 / 3) = 8.
  // EVP_EncodeBlock() also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::uint16_t unusedLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // sin_port is 0, so the kernel picks a free port. The socket never listens, and closing it
  // releases the port for the caller.
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// --- RelaySession -----------------------------------------------------------------------------

RelaySession::~RelaySession() {
  if (ssl_ != nullptr) {
    // SSL_set_fd() leaves the descriptor with the session, so it is closed separately, after the
    // SSL object that uses it. No TLS close_notify is sent: the agent just sees the TCP connection
    // end.
    SSL_free(asSsl(ssl_));
  }
  close(fd_);
}

bool RelaySession::sendRaw(std::string_view bytes) {
  // Held until all bytes are out, so frames sent from several threads can't mix within one
  // another.
  std::lock_guard lock(write_mu_);
  while (!bytes.empty()) {
    const long sent = ssl_ != nullptr
                          ? SSL_write(asSsl(ssl_), bytes.data(), static_cast<int>(bytes.size()))
                          : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool RelaySession::sendFrame(int opcode, std::string_view payload, bool fin) {
  // Header and payload go out in one sendRaw() call, so no other thread's bytes fall between them.
  // A final text frame starts with 0x81, a first fragment (fin false) with 0x01.
  return sendRaw(frameHeader((fin ? 0x80 : 0) | opcode, payload.size()) + std::string(payload));
}

bool RelaySession::sendClose(int code, std::string_view reason) {
  std::string payload;
  // The code goes first, high byte before low: 1000 is 0x03, 0xE8. It isn't checked, so a test may
  // send a code that the protocol forbids.
  payload.push_back(static_cast<char>((code >> 8) & 0xFF));
  payload.push_back(static_cast<char>(code & 0xFF));
  payload.append(reason);
  return sendFrame(kOpClose, payload);
}

bool RelaySession::receiveSome(std::chrono::milliseconds timeout) {
  if (ended_) {
    return false;
  }
  // OpenSSL may hold decrypted bytes from a record it has already read. poll() sees only the
  // socket and would wait for new data while these lie ready.
  const bool tls_buffered = ssl_ != nullptr && SSL_pending(asSsl(ssl_)) > 0;
  if (!tls_buffered) {
    pollfd waiting{fd_, POLLIN, 0};
    if (poll(&waiting, 1, millis(timeout)) <= 0) {
      return false;
    }
  }
  char chunk[16384];
  const long received = ssl_ != nullptr ? SSL_read(asSsl(ssl_), chunk, sizeof chunk)
                                        : ::recv(fd_, chunk, sizeof chunk, 0);
  if (received <= 0) {
    // Sets the end apart from a timeout, which also returns false but leaves ended_ alone. After
    // this the connection isn't read again.
    ended_ = true;
    return false;
  }
  inbound_.append(chunk, static_cast<std::size_t>(received));
  return true;
}

std::optional<ClientFrame> RelaySession::readFrame(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Parses from the start on each pass and removes nothing until the whole frame is there, so a
    // frame split over many reads is simply tried again. The pointer is taken anew each time
    // because appending may move the buffer.
    if (inbound_.size() >= 2) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(inbound_.data());
      ClientFrame frame;
      frame.fin = (bytes[0] & 0x80) != 0;
      frame.opcode = bytes[0] & 0x0F;
      frame.masked = (bytes[1] & 0x80) != 0;
      std::uint64_t size = bytes[1] & 0x7F;
      std::size_t offset = 2;
      // A masked 300-byte payload has 0xFE as second byte: the low bits give 126, so two more
      // bytes hold the size, 0x012C. The mask is then at 4, the payload at 8, and the frame needs
      // 308 bytes.
      const int extra = size == 127 ? 8 : (size == 126 ? 2 : 0);
      if (inbound_.size() >= offset + extra) {
        if (extra > 0) {
          size = 0;
          for (int k = 0; k < extra; ++k) {
            size = (size << 8) | bytes[offset + k];
          }
        }
        offset += extra;
        const std::size_t mask_at = offset;
        offset += frame.masked ? 4 : 0;
        if (inbound_.size() >= offset + size) {
          frame.payload = inbound_.substr(offset, size);
          if (frame.masked) {
            frame.mask = inbound_.substr(mask_at, 4);
            for (std::size_t k = 0; k < frame.payload.size(); ++k) {
              // The mask bytes repeat every four payload bytes. They are read from inbound_
              // itself, so the erase must come after this loop.
              frame.payload[k] = static_cast<char>(frame.payload[k] ^ bytes[mask_at + k % 4]);
            }
          }
          inbound_.erase(0, offset + size);
          return frame;
        }
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Only a negative rest gives up here. With a zero timeout the few microseconds already gone
    // are cut to 0 ms, so receiveSome() still looks once.
    if (left.count() < 0 || !receiveSome(left)) {
      return std::nullopt;
    }
  }
}

bool RelaySession::waitForDisconnect(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ended_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    receiveSome(left);
    // Frames received earlier but not yet read are thrown away as well, so readFrame() can't
    // return them afterwards.
    inbound_.clear();
  }
  return true;
}

void RelaySession::drop() {
  // shutdown, not close: a reader on another thread wakes up and the descriptor stays valid.
  shutdown(fd_, SHUT_RDWR);
}

void RelaySession::finish() {
  // Only the sending half is closed, so readFrame() can still collect what the agent sends.
  shutdown(fd_, SHUT_WR);
}

void RelaySession::resetOnClose() {
  // Linger on with zero seconds: the close() in the destructor then drops unsent data and resets
  // the connection. Until that point the session works as before.
  const linger abort_on_close{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
}

// --- TestRelay --------------------------------------------------------------------------------

TestRelay::TestRelay(const Options& options) : tls_(options.tls), address_(options.address) {
  if (tls_) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // The certificate is loaded before the key, which OpenSSL then checks against it. On failure
    // fd_ is still -1, so listening() is false and accept() returns nothing.
    if (SSL_CTX_use_certificate_chain_file(ctx, options.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, options.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      SSL_CTX_free(ctx);
      return;
    }
    ssl_ctx_ = ctx;
  }
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  // Lets a new relay bind a fixed port while connections of an earlier one linger in TIME_WAIT.
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options.port);
  // Takes only a dotted IPv4 address; a name such as "localhost" leaves the relay not listening.
  if (inet_pton(AF_INET, address_.c_str(), &address.sin_addr) != 1) {
    close(fd_);
    fd_ = -1;
    return;
  }
  socklen_t length = sizeof address;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd_, 16) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(address.sin_port);
}

TestRelay::~TestRelay() {
  if (fd_ >= 0) {
    close(fd_);
  }
  if (ssl_ctx_ != nullptr) {
    // Drops only the relay's own reference. Each SSL object holds another, so a TLS session may
    // outlive its relay.
    SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
  }
}

std::string TestRelay::url() const {
  return std::string(tls_ ? "wss" : "ws") + "://" + address_ + ":" + std::to_string(port_) + "/ws/";
}

void TestRelay::setReply(const HandshakeReply& reply) {
  std::lock_guard lock(mu_);
  reply_ = reply;
}

std::unique_ptr<RelaySession> TestRelay::accept(std::chrono::milliseconds timeout) {
  if (fd_ < 0) {
    return nullptr;
  }
  pollfd waiting{fd_, POLLIN, 0};
  if (poll(&waiting, 1, millis(timeout)) <= 0) {
    return nullptr;
  }
  const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) {
    return nullptr;
  }
  // A client that stalls, or stops reading, must not hang the test for ever.
  timeval limit{10, 0};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(ssl, client);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      close(client);
      return nullptr;
    }
  }
  // The constructor is private and open to TestRelay as a friend, which make_unique is not. From
  // here the session owns the descriptor and the SSL object.
  std::unique_ptr<RelaySession> session(new RelaySession(client, ssl));

  // The upgrade request, up to its empty line.
  std::size_t head_end = std::string::npos;
  while ((head_end = session->inbound_.find("\r\n\r\n")) == std::string::npos) {
    if (!session->receiveSome(timeout)) {
      // The session is returned even without a full request; request() is then empty and
      // upgraded() false. The timeout applies to each wait anew, not to the whole call.
      return session;
    }
  }
  session->request_ = session->inbound_.substr(0, head_end + 4);
  // Bytes sent right behind the request stay in inbound_ and become the first input of
  // readFrame().
  session->inbound_.erase(0, head_end + 4);

  HandshakeReply reply;
  {
    std::lock_guard lock(mu_);
    // Copied only after the request has arrived, so a setReply() made while accept() waits still
    // counts. The callback runs on the copy without the lock, so it may call setReply() itself.
    reply = reply_;
  }
  if (reply.before_answer) {
    reply.before_answer();
  }
  if (reply.silent) {
    return session;
  }
  if (reply.close_unanswered) {
    session->drop();
    return session;
  }
  std::string answer;
  if (reply.status == 101) {
    const std::string key = headerValue(session->request_, "Sec-WebSocket-Key");
    answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    // The agent's key is what the accept value is derived from; with bad_accept one more character
    // gives a value for a different key.
    answer += "Sec-WebSocket-Accept: " + wsAcceptFor(reply.bad_accept ? key + "x" : key) + "\r\n";
    session->upgraded_ = true;
  } else {
    answer = "HTTP/1.1 " + std::to_string(reply.status) + " Test\r\nContent-Length: 0\r\n";
  }
  // The headers from here on are added whatever the status, so a refusal carries the default
  // subprotocol too unless the test clears it.
  if (reply.subprotocol) {
    answer += "Sec-WebSocket-Protocol: " + *reply.subprotocol + "\r\n";
  }
  if (!reply.extensions.empty()) {
    answer += "Sec-WebSocket-Extensions: " + reply.extensions + "\r\n";
  }
  if (!reply.location.empty()) {
    answer += "Location: " + reply.location + "\r\n";
  }
  if (reply.filler_bytes > 0) {
    answer += "X-Filler: " + std::string(reply.filler_bytes, 'f') + "\r\n";
  }
  answer += "\r\n";
  // At 10 ms a byte, an answer of 130 bytes takes about 1.3 seconds. first_frame belongs to the
  // single write below and isn't sent on this path.
  if (reply.byte_interval.count() > 0) {
    for (char byte : answer) {
      if (!session->sendRaw(std::string_view(&byte, 1))) {
        break; // the agent gave up
      }
      std::this_thread::sleep_for(reply.byte_interval);
    }
    return session;
  }
  // One write lets the first frame reach the agent together with the end of the answer, so its
  // handshake code must keep the bytes after the empty line.
  session->sendRaw(answer + reply.first_frame);
  return session;
}
