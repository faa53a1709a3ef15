// An open WebSocket connection to the relay, client side (RFC 6455): messages read ahead and
// handed over one at a time, pings answered, text written, the close exchange. It lives on the
// link's io_context: every call and every callback happens on the thread that runs that
// context, so nothing here takes a lock or hands work to another thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

class WsSession {
public:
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
  // As read(), but a message that waits already is handed over inside this call: no turn of the
  // loop in between. For a reader that asks from outside this session's own handlers (inside
  // one, this is read()). The end of the connection still comes on a later turn.
  void readHere(std::function<void(ReadResult)> handler);
  // Writes one unfragmented text message; the handler gets an error text, empty when written.
  void writeText(std::string_view message, std::function<void(std::string)> handler);
  // Sends a close frame, waits at most close_wait for the relay's close, drops the connection;
  // then runs the handler.
  void close(std::uint16_t code, std::string_view reason, std::function<void()> handler);
  // Told once, on a later turn of the loop, as soon as the connection is over (the relay's
  // close, a protocol failure, a broken or stalled socket, our close answered or timed out),
  // even while the reader still holds a message. Reads still hand out every message that came
  // before the end, and then the end.
  void onEnd(std::function<void(const ReadResult&)> handler);
  // Drops the connection at once, as lost, with `error` as its description: for a fault of
  // ours that leaves the connection in doubt.
  void drop(std::string error);

  // What the relay has made this connection hold: its bytes not yet decoded, the messages read
  // ahead and our frames not yet written. For tests and measurements.
  std::size_t heldBytes() const;

  // The subprotocol the relay chose; empty when its answer named none.
  std::string subprotocol() const;

  // Drops the TCP connection if it is still open.
  ~WsSession();
  WsSession(const WsSession&) = delete;
  WsSession& operator=(const WsSession&) = delete;

  // Made by the open (ws_open.cpp) once the relay has accepted the upgrade.
  struct Impl;
  explicit WsSession(std::shared_ptr<Impl> impl);

private:
  std::shared_ptr<Impl> impl_;
};
