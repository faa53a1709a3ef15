// The frame codec: masked client frames, reassembly, control frames, every protocol rule and
// the message size limit.
#include "link/ws_frame.hpp"

#include <gtest/gtest.h>
#include <vector>

namespace {

// Checks the frame encoder byte by byte and runs the decoder over hand-built server frames.
// serverFrame and closeFrame build the input, and decodeAll feeds it to a fresh WsFrameDecoder and
// drains next() after each feed, so most decode tests just compare the resulting list of events.
// The last two tests drive a decoder directly, because they look at its state between feeds. The
// limit below is passed to each decoder, and several expected texts and case names spell out 32768
// or 32769, so they must change with it.
constexpr std::size_t kLimit = 32768;

// A server frame: unmasked, with the length in its shortest form.
std::string serverFrame(int first_byte, std::string_view payload) {
  // first_byte is the raw opening byte, final bit, reserved bits and opcode together, so a test
  // can build frames that break the rules: 0x81 is a final text frame, 0x01 the same without the
  // final bit.
  std::string frame(1, static_cast<char>(first_byte));
  const std::size_t size = payload.size();
  if (size < 126) {
    frame.push_back(static_cast<char>(size));
  } else if (size <= 0xFFFF) {
    // The length goes out high byte first, and the cast keeps the low eight bits: 300 is 0x012C,
    // so the bytes are 126, 0x01, 0x2C.
    frame += {static_cast<char>(126), static_cast<char>(size >> 8), static_cast<char>(size)};
  } else {
    frame.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      // Widening to 64 bits first keeps a shift by 56 defined where std::size_t has 32 bits.
      frame.push_back(static_cast<char>((static_cast<std::uint64_t>(size) >> shift) & 0xFF));
    }
  }
  return frame + std::string(payload);
}

// The two code bytes count towards the payload, so a reason of 124 characters already makes 126
// bytes, one more than a control frame may carry.
std::string closeFrame(int code, std::string_view reason = {}) {
  return serverFrame(0x88, closePayload(static_cast<std::uint16_t>(code), reason));
}

std::vector<WsEvent> decodeAll(std::string_view bytes, bool byte_by_byte = false) {
  WsFrameDecoder decoder(kLimit);
  std::vector<WsEvent> events;
  // Feeding one byte at a time makes the decoder stop at each possible split, inside headers as
  // well as payloads. With empty input the step is 0, but the loop body never runs.
  const std::size_t step = byte_by_byte ? 1 : bytes.size();
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    decoder.feed(bytes.substr(at, step));
    while (auto event = decoder.next()) {
      // A message's view lasts until the decoder is used again: keep a copy.
      if (event->kind == WsEvent::Kind::message) {
        event->payload.assign(event->message);
        // The view is cleared because it would dangle once the decoder moves on or is destroyed on
        // return.
        event->message = {};
      }
      events.push_back(std::move(*event));
    }
  }
  return events;
}

TEST(WsFrameEncode, ClientFramesAreFinalMaskedAndUseTheShortestLength) {
  const std::array<std::uint8_t, 4> mask{0x11, 0x22, 0x33, 0x44};
  struct Case {
    std::size_t size;
    std::string header_after_opcode; // length bytes with the mask bit
  };
  // The mask bit 0x80 is added to the length byte: 125 gives 0xFD, while 126 gives 0xFE followed
  // by 0x007E. The sizes sit on both sides of each change of length form. Headers holding zero
  // bytes need an explicit count, since a plain literal would end at the first zero.
  const Case cases[] = {
      {0, "\x80"},
      {125, "\xFD"},
      {126, std::string("\xFE\x00\x7E", 3)},
      {65535, "\xFE\xFF\xFF"},
      {65536, std::string("\xFF\x00\x00\x00\x00\x00\x01\x00\x00", 9)},
  };
  for (const Case& c : cases) {
    std::string payload(c.size, 'x');
    const std::string frame = encodeClientFrame(WsOpcode::text, payload, mask);
    ASSERT_EQ(frame.size(), 1 + c.header_after_opcode.size() + 4 + c.size) << c.size;
    EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0x81) << c.size;
    EXPECT_EQ(frame.substr(1, c.header_after_opcode.size()), c.header_after_opcode) << c.size;
    const std::size_t mask_at = 1 + c.header_after_opcode.size();
    EXPECT_EQ(frame.substr(mask_at, 4), "\x11\x22\x33\x44");
    for (std::size_t k = 0; k < c.size; ++k) {
      // The mask index starts at 0 with the payload, not with the frame: byte 5 uses mask[1], so
      // 0x78 ^ 0x22 gives 0x5A. ASSERT ends the test at the first mismatch instead of reporting up
      // to 65536 of them.
      ASSERT_EQ(static_cast<std::uint8_t>(frame[mask_at + 4 + k]), 'x' ^ mask[k % 4]);
    }
  }
}

TEST(WsFrameEncode, AgentCloseIsCode1000WithoutReason) {
  // The code is sent high byte first: 1000 is 0x03E8 and 1009 is 0x03F1.
  EXPECT_EQ(closePayload(1000, ""), "\x03\xE8");
  EXPECT_EQ(closePayload(1009, "read limited at 32769 bytes"),
            "\x03\xF1read limited at 32769 bytes");
}

TEST(WsFrameDecode, EveryProtocolViolationFailsWith1002) {
  struct Case {
    const char* rule;
    std::string bytes;
  };
  // In the first byte 0x80 is the final bit, 0x40, 0x20 and 0x10 are RSV1 to RSV3, and the low
  // four bits are the opcode. So 0xC1 is a final text frame with RSV1 set, and 0x09 is a ping
  // without its final bit.
  const Case cases[] = {
      {"RSV1 set", serverFrame(0xC1, "a")},
      {"RSV2 set", serverFrame(0xA1, "a")},
      {"RSV3 set", serverFrame(0x91, "a")},
      {"unknown data opcode 3", serverFrame(0x83, "")},
      {"unknown control opcode 0xB", serverFrame(0x8B, "")},
      {"fragmented ping", serverFrame(0x09, "")},
      {"fragmented close", serverFrame(0x08, closePayload(1000, ""))},
      {"ping over 125 bytes", serverFrame(0x89, std::string(126, 'p'))},
      {"close over 125 bytes", closeFrame(1000, std::string(124, 'r'))},
      {"continuation without a message", serverFrame(0x80, "a")},
      {"text inside an unfinished message", serverFrame(0x01, "a") + serverFrame(0x81, "b")},
      {"binary inside an unfinished message", serverFrame(0x02, "a") + serverFrame(0x82, "b")},
      {"1-byte close payload", serverFrame(0x88, "\x03")},
      {"masked server frame", std::string("\x81\x81\x00\x00\x00\x00x", 7)},
      {"64-bit length with the top bit",
       std::string("\x82\x7F\x80\x00\x00\x00\x00\x00\x00\x01", 10)},
  };
  for (const Case& c : cases) {
    for (bool byte_by_byte : {false, true}) {
      const auto events = decodeAll(c.bytes, byte_by_byte);
      // Exactly one event also proves that an opening fragment reports nothing by itself and that
      // a failed decoder stays silent while the remaining bytes are fed.
      ASSERT_EQ(events.size(), 1u) << c.rule;
      EXPECT_EQ(events[0].kind, WsEvent::Kind::fail) << c.rule;
      EXPECT_EQ(events[0].close_code, 1002) << c.rule;
      EXPECT_FALSE(events[0].payload.empty()) << c.rule;
    }
  }
}

TEST(WsFrameDecode, CloseCodesOutsideTheValidRangesAreViolations) {
  // These values include the neighbours of the accepted ranges, such as 999, 2999 and 5000, and
  // codes like 1005 and 1006 that may be reported locally but must not appear in a frame.
  for (int code : {0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000, 65535}) {
    const auto events = decodeAll(closeFrame(code, "x"));
    ASSERT_EQ(events.size(), 1u) << code;
    EXPECT_EQ(events[0].kind, WsEvent::Kind::fail) << code;
    EXPECT_EQ(events[0].close_code, 1002) << code;
  }
  for (int code : {1000, 1001, 1003, 1007, 1011, 1014, 3000, 4000, 4999}) {
    const auto events = decodeAll(closeFrame(code, "bye now"));
    ASSERT_EQ(events.size(), 1u) << code;
    EXPECT_EQ(events[0].kind, WsEvent::Kind::close) << code;
    EXPECT_EQ(events[0].close_code, code);
    // The payload of a close event is the reason alone, with the two code bytes removed.
    EXPECT_EQ(events[0].payload, "bye now");
  }
}

TEST(WsFrameDecode, EmptyCloseCountsAs1005AndEndsTheStream) {
  const auto events = decodeAll(serverFrame(0x88, "") + serverFrame(0x81, "after"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, WsEvent::Kind::close);
  // 1005 stands for "no code received" and is supplied by the decoder. An empty close payload is
  // therefore valid, although a payload of one byte is a violation.
  EXPECT_EQ(events[0].close_code, 1005);
  EXPECT_EQ(events[0].payload, "");
}

TEST(WsFrameDecode, FragmentsAreReassembledAroundControlFrames) {
  // The text message runs through the frames opening with 0x01, 0x00 and 0x80, with a ping and a
  // pong in between. The ping is reported first because the message is still incomplete, and the
  // pong yields no event, which leaves three.
  const std::string bytes = serverFrame(0x01, "{\"Head\":") + serverFrame(0x89, "are you there") +
                            serverFrame(0x8A, "stray pong") + serverFrame(0x00, "{}") +
                            serverFrame(0x80, "}") + serverFrame(0x82, std::string("\x00\xFF", 2));
  for (bool byte_by_byte : {false, true}) {
    const auto events = decodeAll(bytes, byte_by_byte);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, WsEvent::Kind::ping);
    EXPECT_EQ(events[0].payload, "are you there");
    EXPECT_EQ(events[1].kind, WsEvent::Kind::message);
    EXPECT_EQ(events[1].payload, "{\"Head\":{}}");
    EXPECT_EQ(events[2].kind, WsEvent::Kind::message);
    EXPECT_EQ(events[2].payload, std::string("\x00\xFF", 2));
  }
}

TEST(WsFrameDecode, EmptyMessagesAndSixteenBitLengths) {
  const auto events = decodeAll(serverFrame(0x81, "") + serverFrame(0x81, std::string(300, 'z')));
  // A message without payload still produces its own event.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload, "");
  EXPECT_EQ(events[1].payload, std::string(300, 'z'));
}

TEST(WsFrameDecode, SizeLimitCountsTheReassembledMessage) {
  struct Case {
    const char* name;
    std::string bytes;
    bool accepted;
  };
  const std::string half(kLimit / 2, 'a');
  // Two halves of 16384 bytes reach the limit exactly and pass. One more byte fails, whether it
  // comes in the same frame, in the second or in a third.
  const Case cases[] = {
      {"32768 in one frame", serverFrame(0x81, std::string(kLimit, 'a')), true},
      {"32768 in two frames", serverFrame(0x01, half) + serverFrame(0x80, half), true},
      {"32769 in one frame", serverFrame(0x81, std::string(kLimit + 1, 'a')), false},
      {"32769 in two frames", serverFrame(0x02, half) + serverFrame(0x80, half + "b"), false},
      {"32769 in 3 frames",
       serverFrame(0x01, half) + serverFrame(0x00, half) + serverFrame(0x80, "c"), false},
  };
  for (const Case& c : cases) {
    const auto events = decodeAll(c.bytes);
    ASSERT_EQ(events.size(), 1u) << c.name;
    if (c.accepted) {
      EXPECT_EQ(events[0].kind, WsEvent::Kind::message) << c.name;
      EXPECT_EQ(events[0].payload.size(), kLimit) << c.name;
    } else {
      EXPECT_EQ(events[0].kind, WsEvent::Kind::fail) << c.name;
      EXPECT_EQ(events[0].close_code, 1009) << c.name;
      // The number in the text is the limit plus one.
      EXPECT_EQ(events[0].payload, "read limited at 32769 bytes") << c.name;
    }
  }
}

TEST(WsFrameDecode, OversizedMessageIsRefusedFromItsHeaderAlone) {
  WsFrameDecoder decoder(kLimit);
  // Only the header of a 1 GiB frame: nothing of its payload is waited for or buffered.
  decoder.feed(std::string("\x82\x7F\x00\x00\x00\x00\x40\x00\x00\x00", 10));
  const auto event = decoder.next();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, WsEvent::Kind::fail);
  EXPECT_EQ(event->close_code, 1009);
  // The failure is final: later bytes produce no further event.
  decoder.feed("more");
  EXPECT_FALSE(decoder.next());
}

TEST(WsFrameDecode, IncompleteFramesWaitForMoreBytes) {
  WsFrameDecoder decoder(kLimit);
  const std::string frame = serverFrame(0x81, "hello");
  // Four bytes hold the two header bytes and "he", so the header is complete but the payload is
  // not.
  decoder.feed(frame.substr(0, 4));
  EXPECT_FALSE(decoder.next());
  decoder.feed(frame.substr(4));
  const auto event = decoder.next();
  ASSERT_TRUE(event);
  // The view is read before next() is called again, since that call may invalidate it.
  EXPECT_EQ(event->message, "hello");
  EXPECT_FALSE(decoder.next());
  EXPECT_EQ(decoder.buffered(), 0u);
}

} // namespace
