// A scriptable print relay for tests: listens on 127.0.0.1 (plain or TLS), answers the
// WebSocket upgrade as told, and lets a test send any frame or raw bytes and read what the
// agent sends back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// How the relay answers the upgrade requests that follow.
struct HandshakeReply {
  int status = 101;
  std::optional<std::string> subprotocol = "qorl"; // nothing: no Sec-WebSocket-Protocol
  std::string extensions;                          // set: a Sec-WebSocket-Extensions header
  std::string location;                            // set: a Location header (for 3xx)
  bool bad_accept = false;                         // a Sec-WebSocket-Accept for another key
  std::function<void()> before_answer;             // runs after the request, before the answer
  std::size_t filler_bytes = 0;                    // a header of this size pads the answer
  std::string first_frame;                         // bytes sent in the same write as the answer
  bool silent = false;                             // read the request and never answer
  bool close_unanswered = false;                   // read the request and close the connection
  std::chrono::milliseconds byte_interval{0};      // set: the answer goes out a byte at a time
};

// A frame as the agent sent it, unmasked.
struct ClientFrame {
  bool fin = false;
  int opcode = 0;
  bool masked = false;
  std::string mask; // the 4 mask bytes when masked
  std::string payload;
};

enum : int { kOpText = 0x1, kOpBinary = 0x2, kOpClose = 0x8, kOpPing = 0x9, kOpPong = 0xA };

// One accepted connection. Writes may come from any thread; reads from one thread at a time.
class RelaySession {
public:
  ~RelaySession();
  RelaySession(const RelaySession&) = delete;
  RelaySession& operator=(const RelaySession&) = delete;

  const std::string& request() const { return request_; } // the upgrade request's head
  bool upgraded() const { return upgraded_; }             // answered with 101

  bool sendFrame(int opcode, std::string_view payload, bool fin = true);
  bool sendText(std::string_view text) { return sendFrame(kOpText, text); }
  bool sendBinary(std::string_view bytes) { return sendFrame(kOpBinary, bytes); }
  bool sendPing(std::string_view payload) { return sendFrame(kOpPing, payload); }
  bool sendClose(int code, std::string_view reason = {});
  bool sendEmptyClose() { return sendFrame(kOpClose, {}); }
  bool sendRaw(std::string_view bytes);

  // The agent's next frame; nothing on timeout or when the connection ended. A zero timeout
  // looks once at what has arrived without waiting.
  std::optional<ClientFrame> readFrame(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True once the agent has closed the TCP connection (anything it sends meanwhile is skipped).
  bool waitForDisconnect(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Ends the TCP connection abruptly.
  void drop();
  // Sends the end of the stream (FIN) after everything written so far, and reads on.
  void finish();
  // Makes the session's end, when it is destroyed, a reset (RST) instead of an orderly close.
  void resetOnClose();

private:
  friend class TestRelay;
  RelaySession(int fd, void* ssl) : fd_(fd), ssl_(ssl) {}
  bool receiveSome(std::chrono::milliseconds timeout);

  int fd_;
  void* ssl_; // SSL*, null for plain TCP
  std::string request_;
  bool upgraded_ = false;
  std::string inbound_;
  bool ended_ = false;
  std::mutex write_mu_;
};

class TestRelay {
public:
  struct Options {
    bool tls = false;
    std::string cert_file; // PEM chain and key for TLS
    std::string key_file;
    std::uint16_t port = 0;            // 0: any free port
    std::string address = "127.0.0.1"; // an IPv4 address of this host (another network
                                       // namespace's, for tests that cut the link)
  };
  TestRelay() : TestRelay(Options{}) {}
  explicit TestRelay(const Options& options);
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  bool listening() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  std::string url() const; // ws(s)://ADDRESS:PORT/ws/

  void setReply(const HandshakeReply& reply);

  // Accepts the next connection and answers its upgrade request; nothing on timeout or when
  // the TLS handshake failed.
  std::unique_ptr<RelaySession> accept(std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  bool tls_ = false;
  std::string address_;
  void* ssl_ctx_ = nullptr; // SSL_CTX*
  std::mutex mu_;
  HandshakeReply reply_;
};

// Base64 of `bytes` (standard alphabet, padded).
std::string encodeBase64ForTest(std::string_view bytes);

// A port on 127.0.0.1 where nothing listens (it was free a moment ago).
std::uint16_t unusedLoopbackPort();
