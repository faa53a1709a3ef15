// WebSocket framing, client side. No I/O here, so the decoder can be fuzzed on its own.
#include "link/ws_frame.hpp"

#include <algorithm>
#include <cstring>

namespace {

// Bit 3 splits the opcodes: 0x8 to 0xA have it set, while continuation, text and binary (0x0 to
// 0x2) do not.
bool isControl(WsOpcode opcode) {
  return (static_cast<std::uint8_t>(opcode) & 0x8) != 0;
}

bool isKnownOpcode(std::uint8_t opcode) {
  return opcode <= 0x2 || (opcode >= 0x8 && opcode <= 0xA);
}

// Takes up to 8 bytes, most significant first: 0x03 0xE8 gives 3 * 256 + 232 = 1000. The bytes
// must be unsigned, or one of 0x80 and above would be sign-extended into the higher bits.
std::uint64_t readBigEndian(const unsigned char* bytes, int count) {
  std::uint64_t value = 0;
  for (int k = 0; k < count; ++k) {
    value = (value << 8) | bytes[k];
  }
  return value;
}

} // namespace

// Builds one complete frame, FIN always set, so nothing is ever sent in fragments. The length
// takes the shortest of three forms: 300 bytes become the marker 126 followed by 0x01 0x2C.
std::string encodeClientFrame(WsOpcode opcode, std::string_view payload,
                              std::array<std::uint8_t, 4> mask) {
  std::string frame;
  // 14 is the longest header: 2 fixed bytes, 8 of extended length and 4 of mask.
  frame.reserve(payload.size() + 14);
  frame.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)));
  const std::uint64_t size = payload.size();
  if (size < 126) {
    frame.push_back(static_cast<char>(0x80 | size));
  } else if (size <= 0xFFFF) {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(size >> 8));
    frame.push_back(static_cast<char>(size & 0xFF));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame.push_back(static_cast<char>((size >> shift) & 0xFF));
    }
  }
  for (std::uint8_t byte : mask) {
    frame.push_back(static_cast<char>(byte));
  }
  // The mask index restarts at 0 with each frame's payload; the header itself stays unmasked.
  for (std::size_t k = 0; k < payload.size(); ++k) {
    frame.push_back(static_cast<char>(static_cast<std::uint8_t>(payload[k]) ^ mask[k % 4]));
  }
  return frame;
}

// The code goes first in network byte order, then the reason. A control frame holds at most 125
// bytes, so the caller has 123 for the reason.
std::string closePayload(std::uint16_t code, std::string_view reason) {
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xFF));
  payload.append(reason);
  return payload;
}

// Codes that may appear in a frame. 1005, 1006 and 1015 are left out because they only describe an
// ending locally and are never sent.
bool isValidCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

void WsFrameDecoder::feed(std::string_view bytes) {
  if (finished_ || bytes.empty()) {
    return;
  }
  std::memcpy(prepare(bytes.size()), bytes.data(), bytes.size());
  commit(bytes.size());
}

// Returns room for `size` bytes behind the unread ones; commit() then says how many were filled.
// With capacity 100, begin_ 60 and end_ 90, a request for 40 moves the 30 unread bytes to the
// front; a request for 80 allocates 200. Either way, views into the buffer that next() gave out
// become invalid.
char* WsFrameDecoder::prepare(std::size_t size) {
  if (capacity_ - end_ < size) {
    // Drop what was consumed first; grow only when that is not room enough.
    const std::size_t kept = end_ - begin_;
    if (capacity_ - kept < size) {
      const std::size_t grown = std::max(capacity_ * 2, kept + size);
      auto larger = std::make_unique_for_overwrite<char[]>(grown);
      if (kept > 0) {
        std::memcpy(larger.get(), buffer_.get() + begin_, kept);
      }
      buffer_ = std::move(larger);
      capacity_ = grown;
    } else if (kept > 0) {
      std::memmove(buffer_.get(), buffer_.get() + begin_, kept);
    }
    begin_ = 0;
    end_ = kept;
  }
  return buffer_.get() + end_;
}

void WsFrameDecoder::commit(std::size_t size) {
  // A read may have been started before the stream finished; its bytes are discarded here. The
  // clamp keeps end_ inside the buffer.
  if (!finished_) {
    end_ += std::min(size, capacity_ - end_);
  }
}

void WsFrameDecoder::clear() {
  begin_ = 0;
  end_ = 0;
}

// Ends decoding for good: later bytes are ignored and next() returns nothing more, so the failure
// is reported once.
std::optional<WsEvent> WsFrameDecoder::fail(std::uint16_t code, std::string reason) {
  finished_ = true;
  clear();
  message_.clear();
  WsEvent event;
  event.kind = WsEvent::Kind::fail;
  event.close_code = code;
  event.payload = std::move(reason);
  return event;
}

std::optional<WsEvent> WsFrameDecoder::controlFrame(WsOpcode opcode, std::string_view payload) {
  if (opcode == WsOpcode::ping) {
    WsEvent event;
    event.kind = WsEvent::Kind::ping;
    event.payload = std::string(payload);
    return event;
  }
  // Only close is left (pongs are skipped by the caller).
  if (payload.size() == 1) {
    return fail(kCloseProtocolError, "close frame with a 1-byte payload");
  }
  WsEvent event;
  event.kind = WsEvent::Kind::close;
  // An empty close is legal and leaves close_code at its default. Otherwise the first two bytes
  // are the code and the rest is the reason.
  if (payload.size() >= 2) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(payload.data());
    event.close_code = static_cast<int>(readBigEndian(bytes, 2));
    if (!isValidCloseCode(event.close_code)) {
      return fail(kCloseProtocolError, "invalid close code " + std::to_string(event.close_code));
    }
    event.payload = std::string(payload.substr(2));
  }
  // Nothing may follow a close frame, so bytes buffered behind it are dropped.
  finished_ = true;
  clear();
  return event;
}

std::optional<WsEvent> WsFrameDecoder::next() {
  // The last reassembled message was handed out as a view of message_, so it can be cleared only
  // now. The flag tells it from a half-gathered message, which must survive between calls.
  if (message_handed_out_) {
    message_.clear();
    message_handed_out_ = false;
  }
  while (!finished_) {
    const std::size_t available = end_ - begin_;
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer_.get() + begin_);
    // Returning for lack of bytes leaves begin_ alone, so the next call parses the same header
    // again from its start.
    if (available < 2) {
      return std::nullopt;
    }
    const bool fin = (bytes[0] & 0x80) != 0;
    const std::uint8_t raw_opcode = bytes[0] & 0x0F;
    const bool masked = (bytes[1] & 0x80) != 0;
    const std::uint8_t length7 = bytes[1] & 0x7F;

    // Every rule that the first two bytes decide is checked before waiting for more.
    if ((bytes[0] & 0x70) != 0) {
      return fail(kCloseProtocolError, "reserved bits set");
    }
    if (!isKnownOpcode(raw_opcode)) {
      return fail(kCloseProtocolError, "unknown opcode " + std::to_string(raw_opcode));
    }
    const auto opcode = static_cast<WsOpcode>(raw_opcode);
    if (isControl(opcode)) {
      if (!fin) {
        return fail(kCloseProtocolError, "fragmented control frame");
      }
      // 126 and 127 announce an extended length, which control frames may not use.
      if (length7 > 125) {
        return fail(kCloseProtocolError, "control frame over 125 bytes");
      }
    } else if (opcode == WsOpcode::continuation && !in_message_) {
      return fail(kCloseProtocolError, "continuation frame without a message");
    } else if (opcode != WsOpcode::continuation && in_message_) {
      return fail(kCloseProtocolError, "new message inside an unfinished one");
    }
    // A server never masks its frames.
    if (masked) {
      return fail(kCloseProtocolError, "masked frame from the server");
    }

    const int length_bytes = length7 == 127 ? 8 : (length7 == 126 ? 2 : 0);
    const std::size_t header_size = 2 + static_cast<std::size_t>(length_bytes);
    if (available < header_size) {
      return std::nullopt;
    }
    const std::uint64_t length =
        length_bytes == 0 ? length7 : readBigEndian(bytes + 2, length_bytes);
    if (length_bytes == 8 && (length >> 63) != 0) {
      return fail(kCloseProtocolError, "invalid payload length");
    }
    // The limit counts the whole message, so an oversized one is refused from its header,
    // before its payload is buffered.
    if (!isControl(opcode)) {
      const std::size_t so_far = in_message_ ? message_.size() : 0;
      // The subtraction cannot wrap, since every fragment passed this check before it was
      // appended. With a limit of 32768 and 30000 bytes gathered, a fragment of 2768 passes and
      // one of 2769 fails.
      if (length > max_message_bytes_ - so_far) {
        return fail(kCloseMessageTooBig,
                    "read limited at " + std::to_string(max_message_bytes_ + 1) + " bytes");
      }
    }
    // Compared by subtraction because header_size + length could overflow with a huge announced
    // length.
    if (available - header_size < length) {
      return std::nullopt;
    }
    const std::string_view payload(buffer_.get() + begin_ + header_size,
                                   static_cast<std::size_t>(length));
    // Consuming only moves the offset; the bytes stay put, so `payload` holds until the next
    // prepare().
    begin_ += header_size + static_cast<std::size_t>(length);

    if (opcode == WsOpcode::pong) {
      continue; // the agent sends no pings, so pongs mean nothing
    }
    if (isControl(opcode)) {
      return controlFrame(opcode, payload);
    }
    if (fin && !in_message_) {
      // A message in one frame, the usual case: handed out where it lies in the buffer.
      WsEvent event;
      event.message = payload;
      return event;
    }
    // Control frames may arrive between fragments; they have returned or continued above and leave
    // message_ untouched.
    message_.append(payload);
    in_message_ = !fin;
    if (fin) {
      WsEvent event;
      event.message = message_;
      message_handed_out_ = true;
      return event;
    }
  }
  return std::nullopt;
}
