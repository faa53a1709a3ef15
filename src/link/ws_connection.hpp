// One WebSocket connection to the relay, client side (RFC 6455), over TCP or TLS.
// A connection runs its own I/O thread, so read, writeText and close may be called from any
// thread: the link thread blocks in read while stop() closes from a panel thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct WsSettings {
  std::size_t max_message_bytes = 32768; // counted after reassembly
  int max_redirects = 10;
  std::chrono::milliseconds close_wait{5000}; // for the relay's answer to our close
  // TCP keep-alive, so that a relay that vanished fails the read instead of looking alive.
  std::chrono::seconds keepalive_idle{60};
  std::chrono::seconds keepalive_interval{10};
  int keepalive_count = 6;
};

class WsConnection {
public:
  struct OpenResult {
    std::shared_ptr<WsConnection> connection; // null when the open failed
    std::string error;                        // why, when it failed
  };
  // Dials `url` (ws:// or wss://), offering `subprotocol`. Blocks until open or failed.
  static OpenResult open(const std::string& url, std::string_view subprotocol,
                         const WsSettings& settings = {});

  struct ReadResult {
    bool ok = false;
    std::string message;          // a complete data message, text or binary alike
    int close_code = -1;          // the relay's code when its close frame ended the read
    bool connection_lost = false; // the connection broke (end of stream, reset, keep-alive)
                                  // rather than closing by a close frame or a protocol rule
    std::string error;            // a description of the failure
  };
  // Blocks until the next complete data message or the end of the connection.
  // Pings are answered only while a read is waiting.
  ReadResult read();
  // Writes one unfragmented text message; returns an error description, empty on success.
  std::string writeText(std::string_view message);
  // Sends a close frame, waits at most close_wait for the relay's close, drops the connection.
  void close(std::uint16_t code, std::string_view reason);

  // The subprotocol the relay chose; empty when its answer named none.
  std::string subprotocol() const;

  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  struct Impl;
  explicit WsConnection(std::unique_ptr<Impl> impl);

private:
  std::unique_ptr<Impl> impl_;
};
