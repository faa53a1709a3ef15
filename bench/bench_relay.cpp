// The benchmark relay's sockets, TLS, upgrade answer and server-side framing, on plain POSIX
// sockets and OpenSSL so that it measures the clients and not a library of its own.
#include "bench_relay.hpp"

#include <arpa/inet.h>
#include <cctype>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

SSL* asSsl(void* ssl) {
  return static_cast<SSL*>(ssl);
}

std::string base64(std::string_view bytes) {
  // Every started group of three bytes becomes four characters: a 20-byte digest gives 28.
  // EVP_EncodeBlock also writes a terminating NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// The value of header `name` (letter case aside) in a request head; empty when absent.
std::string headerValue(const std::string& head, const std::string& name) {
  // The lowered copy serves only the search. Lowering keeps every offset, so the value is cut from
  // the original head with its letter case intact, which a WebSocket key needs.
  std::string lower_head = head;
  for (char& c : lower_head) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // `name` must be given in lower case. The leading line break ties the match to the start of a
  // line, so the tail of a longer header name does not match.
  const std::size_t at = lower_head.find("\r\n" + name + ":");
  if (at == std::string::npos) {
    return {};
  }
  std::size_t start = at + 2 + name.size() + 1;
  const std::size_t end = head.find("\r\n", start);
  while (start < end && head[start] == ' ') {
    ++start;
  }
  return head.substr(start, end - start);
}

// Time limits, and no Nagle delay: a relay server sends each message at once, as WebSocket
// servers do. Without it, small jobs sent back to back waited for the contender's delayed ACKs,
// and the rate measured those waits.
void setTimeouts(int fd) {
  // The limit holds for each single read or write, not for the whole exchange; under TLS it works
  // too, since OpenSSL uses the same descriptor.
  const timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

} // namespace

std::string textFrame(std::string_view payload) {
  std::string frame;
  // Ten bytes is the longest header written here: two fixed bytes and a 64-bit length.
  frame.reserve(payload.size() + 10);
  frame.push_back(static_cast<char>(0x81));
  if (payload.size() < 126) {
    frame.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    // 126 announces a 16-bit length, high byte first: 300 bytes are written as 126, 1, 44.
    frame.push_back(static_cast<char>(126));
    frame.push_back(static_cast<char>(payload.size() >> 8));
    frame.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    frame.push_back(static_cast<char>(127));
    // Eight length bytes, highest first; the cast keeps the low byte of each shift, so 65536
    // becomes 0 0 0 0 0 1 0 0.
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame.push_back(static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> shift)));
    }
  }
  frame.append(payload);
  return frame;
}

// Gives header plus payload, or 0 while the header is still incomplete. The result may exceed
// bytes.size(), so the caller must compare before it consumes the frame. No masking key is
// counted: this fits the unmasked frames that textFrame makes.
std::size_t frameSize(std::string_view bytes) {
  if (bytes.size() < 2) {
    return 0;
  }
  const auto byte = [bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const std::size_t length = byte(1) & 0x7F;
  if (length < 126) {
    return 2 + length;
  }
  const std::size_t header = length == 126 ? 4 : 10;
  if (bytes.size() < header) {
    return 0;
  }
  std::uint64_t extended = 0;
  for (std::size_t i = 2; i < header; ++i) {
    // Length bytes 1 and 44 give 300, so the whole frame is 304 bytes with its 4-byte header.
    extended = extended << 8 | byte(i);
  }
  return header + static_cast<std::size_t>(extended);
}

// The JSON is put together without escaping: Base64 output needs none, and `socket` must hold no
// quotes or backslashes.
std::string printJobMessage(const std::string& socket, std::string_view bytes) {
  return R"({"Head":{"status":1},"Body":{"socket":")" + socket + R"(","payload":")" +
         base64(bytes) + R"("}})";
}

// --- RelayLink --------------------------------------------------------------------------------

RelayLink::~RelayLink() {
  // SSL_free comes first, while the descriptor is still open; it does not close a descriptor set
  // with SSL_set_fd, so the close below is needed with TLS as well.
  if (ssl_ != nullptr) {
    SSL_free(asSsl(ssl_));
  }
  ::close(fd_);
}

long RelayLink::readSome(char* into, std::size_t size) {
  if (ssl_ != nullptr) {
    return SSL_read(asSsl(ssl_), into, static_cast<int>(size));
  }
  return ::recv(fd_, into, size, 0);
}

bool RelayLink::sendRaw(std::string_view bytes) {
  // One call may take only part of the bytes; the rest goes out in the next round. After a failure
  // part of a frame may already be on the wire.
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

void RelayLink::closeNormally() {
  // A final close frame with a two-byte payload, the status 0x03E8 = 1000, normal closure.
  const char close_frame[] = {static_cast<char>(0x88), 2, 0x03, static_cast<char>(0xE8)};
  sendRaw(std::string_view(close_frame, sizeof close_frame));
  // The client echoes the close and drops the connection; the receive time-out bounds the wait.
  char sink[4096];
  for (int reads = 0; reads < 1000 && readSome(sink, sizeof sink) > 0; ++reads) {
  }
}

// --- BenchRelay -------------------------------------------------------------------------------

BenchRelay::BenchRelay(const std::string& cert_file, const std::string& key_file) {
  // Without a certificate the relay speaks plain TCP, and `key_file` is not looked at.
  if (!cert_file.empty()) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      error_ = "cannot load the relay's certificate " + cert_file;
      SSL_CTX_free(ctx);
      return;
    }
    ssl_ctx_ = ctx;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The address leaves the port at 0, so the kernel picks a free one; getsockname reads it back
  // for `port_`.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    error_ = "cannot listen on 127.0.0.1";
    if (fd >= 0) {
      ::close(fd);
    }
    return;
  }
  listen_fd_ = fd;
  port_ = ntohs(address.sin_port);
}

BenchRelay::~BenchRelay() {
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
  }
  // Null, as on a plain relay, is accepted. Each SSL object holds its own reference to the
  // context, so a link may outlive the relay.
  SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

// Takes one client through TLS if configured, the upgrade and the authentication, and returns a
// link ready for jobs, or a null link with the reason. `limit` bounds only the wait for the
// connection; after that the socket's own time-outs apply.
BenchRelay::Accepted BenchRelay::accept(std::chrono::milliseconds limit) {
  pollfd waiting{listen_fd_, POLLIN, 0};
  if (::poll(&waiting, 1, static_cast<int>(limit.count())) <= 0) {
    return {nullptr, "no client came within " + std::to_string(limit.count()) + " ms"};
  }
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    return {nullptr, "accept failed"};
  }
  setTimeouts(fd);
  SSL* ssl = nullptr;
  if (ssl_ctx_ != nullptr) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      ::close(fd);
      return {nullptr, "TLS handshake failed"};
    }
  }
  // From here the link owns the descriptor and the SSL object, so the early returns below release
  // both.
  std::unique_ptr<RelayLink> link(new RelayLink(fd, ssl));

  // The upgrade request's head.
  std::string inbound;
  char chunk[4096];
  while (inbound.find("\r\n\r\n") == std::string::npos) {
    const long got = link->readSome(chunk, sizeof chunk);
    if (got <= 0 || inbound.size() > 16384) {
      return {nullptr, "no complete upgrade request"};
    }
    inbound.append(chunk, static_cast<std::size_t>(got));
  }
  // The blank line stays in the head, so even the last header's value has a line break for
  // headerValue to stop at.
  const std::size_t head_end = inbound.find("\r\n\r\n") + 4;
  const std::string head = inbound.substr(0, head_end);
  // What came after the head already belongs to the WebSocket stream, so it is kept for the frame
  // loop below.
  inbound.erase(0, head_end);
  const std::string key = headerValue(head, "sec-websocket-key");
  if (key.empty() ||
      headerValue(head, "sec-websocket-protocol").find("qorl") == std::string::npos) {
    return {nullptr, "the upgrade request lacks a key or the subprotocol qorl"};
  }
  // RFC 6455 has the server prove that it understood the upgrade: the client's key plus this fixed
  // GUID, hashed with SHA-1 and sent back in Base64.
  const std::string salted = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(salted.data()), salted.size(), digest);
  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      base64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)) +
      "\r\nSec-WebSocket-Protocol: qorl\r\n\r\n";
  if (!link->sendRaw(answer)) {
    return {nullptr, "cannot answer the upgrade"};
  }

  // The authentication message: one masked text frame.
  for (;;) {
    if (inbound.size() >= 2) {
      const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(inbound[i]); };
      std::size_t length = byte(1) & 0x7F;
      std::size_t at = 2;
      bool header_complete = true;
      if (length == 127) {
        return {nullptr, "authentication message too long"};
      }
      if (length == 126) {
        header_complete = inbound.size() >= 4;
        // The 0 only stands in until both length bytes are here; `header_complete` keeps it from
        // being taken for an empty payload.
        length = header_complete ? (byte(2) << 8) | byte(3) : 0;
        at = 4;
      }
      const bool masked = (byte(1) & 0x80) != 0;
      // The floor's 35-byte message makes 2 + 4 + 35 = 41 bytes. Until that many are here, the
      // loop reads more and parses again from the start.
      const std::size_t total = at + (masked ? 4 : 0) + length;
      if (header_complete && inbound.size() >= total) {
        std::string payload = inbound.substr(at + (masked ? 4 : 0), length);
        for (std::size_t i = 0; masked && i < payload.size(); ++i) {
          // The four masking bytes lie just before the payload and repeat over it; a zero mask
          // leaves the text as it is.
          payload[i] = static_cast<char>(payload[i] ^ inbound[at + (i % 4)]);
        }
        if ((byte(0) & 0x0F) != 0x1 || payload.find("\"account\"") == std::string::npos) {
          return {nullptr, "the first frame is not an authentication message"};
        }
        link->auth_ = std::move(payload);
        break;
      }
    }
    const long got = link->readSome(chunk, sizeof chunk);
    if (got <= 0) {
      return {nullptr, "no authentication message"};
    }
    inbound.append(chunk, static_cast<std::size_t>(got));
  }
  // The receiving floor's openLink waits for this text frame before it counts the link as open.
  if (!link->sendRaw(textFrame(R"({"Head":{"session_id":1,"status":1}})"))) {
    return {nullptr, "cannot confirm the authentication"};
  }
  return {std::move(link), {}};
}
