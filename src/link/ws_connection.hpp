// One WebSocket connection to the relay, client side (RFC 6455), over TCP or TLS, on the link's
// io_context: every call and every callback happens on the one thread that runs that context,
// so nothing here takes a lock or hands work to another thread.
#pragma once

#include "link/http_proxy.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace boost::asio {
class io_context;
}

struct WsSettings {
  std::size_t max_message_bytes = 32768; // counted after reassembly
  int max_redirects = 10;
  // The whole open: name lookup, TCP, TLS, the upgrade answer and any redirects. A relay (or a
  // captive portal) that takes the TCP connection and never answers must not hold the link.
  std::chrono::milliseconds open_timeout{30'000};
  std::chrono::milliseconds close_wait{5000}; // for the relay's answer to our close
  // TCP keep-alive, so that a relay that vanished fails the read instead of looking alive.
  std::chrono::seconds keepalive_idle{60};
  std::chrono::seconds keepalive_interval{10};
  int keepalive_count = 6;
  // Where HTTPS_PROXY, HTTP_PROXY and NO_PROXY are read: the process environment by default.
  EnvironmentLookup environment = processEnvironment;
};

class WsConnection {
public:
  struct OpenResult {
    std::shared_ptr<WsConnection> connection; // null when the open failed
    std::string error;                        // why, when it failed
    bool cancelled = false;                   // ended by Opening::cancel()
  };
  using OpenHandler = std::function<void(OpenResult)>;

  // An open in progress. cancel() ends it at once: its handler runs with `cancelled` set.
  class Opening {
  public:
    virtual ~Opening() = default;
    virtual void cancel() = 0;
  };

  // Dials `url` (ws:// or wss://) offering `subprotocol`, through the HTTP proxy the environment
  // names for it, if any; `handler` runs once, on `io`, when the connection is open, has failed,
  // has run out of time or was cancelled.
  static std::shared_ptr<Opening> open(boost::asio::io_context& io, const std::string& url,
                                       std::string_view subprotocol, const WsSettings& settings,
                                       OpenHandler handler);

  struct ReadResult {
    bool ok = false;
    std::string_view message;     // a complete data message, text or binary alike; valid only
                                  // while the read's handler runs
    int close_code = -1;          // the relay's code when its close frame ended the read
    bool connection_lost = false; // the connection broke (end of stream, reset, keep-alive)
                                  // rather than closing by a close frame or a protocol rule
    std::string error;            // a description of the failure
  };
  // The next complete data message, or the end of the connection. The handler never runs
  // inside this call. Pings are answered whenever they arrive, also while no read waits, as
  // long as fewer than a message and a bit of the relay's bytes wait to be read.
  void read(std::function<void(ReadResult)> handler);
  // Writes one unfragmented text message; the handler gets an error text, empty when written.
  void writeText(std::string_view message, std::function<void(std::string)> handler);
  // Sends a close frame, waits at most close_wait for the relay's close, drops the connection;
  // then runs the handler.
  void close(std::uint16_t code, std::string_view reason, std::function<void()> handler);

  // The subprotocol the relay chose; empty when its answer named none.
  std::string subprotocol() const;

  // Drops the TCP connection if it is still open.
  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  struct Impl;
  explicit WsConnection(std::shared_ptr<Impl> impl);

private:
  std::shared_ptr<Impl> impl_;
};
