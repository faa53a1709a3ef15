// WebSocket framing, client side: masked frames out, and an incremental decoder that turns the
// relay's bytes into whole messages, pings and closes while enforcing the protocol rules.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

enum class WsOpcode : std::uint8_t {
  continuation = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xA,
};

inline constexpr int kCloseNoStatus = 1005; // a close frame without a payload
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseMessageTooBig = 1009;

// One whole frame (FIN set) as a client must send it: masked with `mask`.
std::string encodeClientFrame(WsOpcode opcode, std::string_view payload,
                              std::array<std::uint8_t, 4> mask);

// The payload of a close frame: the code in network order, then the reason.
std::string closePayload(std::uint16_t code, std::string_view reason);

// Codes a peer may put in a close frame.
bool isValidCloseCode(int code);

// What the decoder found in the relay's bytes.
struct WsEvent {
  enum class Kind {
    message, // a complete data message (text or binary alike) in `message`
    ping,    // `payload` must come back in a pong
    close,   // the relay's close: `close_code` (1005 when empty) and the reason in `payload`
    fail,    // the link must end: send a close with `close_code` and `payload` as its reason
  };
  Kind kind = Kind::message;
  // A message is not copied out of the decoder: this view stays valid until the decoder is
  // used again (next, feed, prepare).
  std::string_view message;
  std::string payload;
  int close_code = kCloseNoStatus;
};

// Feed it bytes as they arrive and take events out. After a close or a fail event it yields
// nothing more: the connection is over.
class WsFrameDecoder {
public:
  explicit WsFrameDecoder(std::size_t max_message_bytes) : max_message_bytes_(max_message_bytes) {}

  void feed(std::string_view bytes);
  // Room for `size` more bytes, so that a socket can read straight into the buffer; commit()
  // then says how many arrived.
  char* prepare(std::size_t size);
  void commit(std::size_t size);
  // The next event, or nothing until more bytes come.
  std::optional<WsEvent> next();
  // Bytes fed and not yet consumed.
  std::size_t buffered() const { return end_ - begin_; }
  // What the decoder holds of the relay's bytes: those not yet consumed, and the fragments of
  // the message being assembled.
  std::size_t held() const { return buffered() + message_.size(); }

private:
  std::optional<WsEvent> fail(std::uint16_t code, std::string reason);
  std::optional<WsEvent> controlFrame(WsOpcode opcode, std::string_view payload);
  void clear();

  std::size_t max_message_bytes_;
  // Bytes [begin_, end_) of buffer_ are fed and not yet consumed.
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool in_message_ = false; // a fragmented data message is being assembled
  std::string message_;
  bool message_handed_out_ = false; // message_ was the last event's view
  bool finished_ = false;
};
