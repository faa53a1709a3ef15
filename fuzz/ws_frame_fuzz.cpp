// Fuzzes the frame decoder with relay bytes: the same bytes fed whole and in pieces must give the
// same events, no message may pass the size limit, and nothing may follow a close or a failure.
#include "link/ws_frame.hpp"

#include <cstdlib>
#include <vector>

namespace {

constexpr std::size_t kLimit = 1024; // small, so that the fuzzer reaches the limit often

std::vector<WsEvent> decode(std::string_view bytes, std::size_t piece) {
  WsFrameDecoder decoder(kLimit);
  std::vector<WsEvent> events;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    decoder.feed(bytes.substr(at, piece));
    while (auto event = decoder.next()) {
      // A message's view lasts until the decoder is used again: keep a copy.
      if (event->kind == WsEvent::Kind::message) {
        event->payload.assign(event->message);
        event->message = {};
      }
      events.push_back(std::move(*event));
    }
  }
  return events;
}

bool same(const std::vector<WsEvent>& a, const std::vector<WsEvent>& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (a[k].kind != b[k].kind || a[k].payload != b[k].payload ||
        a[k].close_code != b[k].close_code) {
      return false;
    }
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  // The first byte chooses the piece size for the second decoding.
  const std::size_t piece = 1 + data[0] % 16;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::vector<WsEvent> whole = decode(bytes, bytes.empty() ? 1 : bytes.size());
  const std::vector<WsEvent> pieces = decode(bytes, piece);
  if (!same(whole, pieces)) {
    std::abort();
  }
  for (std::size_t k = 0; k < whole.size(); ++k) {
    const WsEvent& event = whole[k];
    const bool final_event =
        event.kind == WsEvent::Kind::close || event.kind == WsEvent::Kind::fail;
    if (final_event && k + 1 != whole.size()) {
      std::abort();
    }
    if (event.kind == WsEvent::Kind::message && event.payload.size() > kLimit) {
      std::abort();
    }
    if (event.kind == WsEvent::Kind::ping && event.payload.size() > 125) {
      std::abort();
    }
    if (event.kind == WsEvent::Kind::close && event.close_code != kCloseNoStatus &&
        !isValidCloseCode(event.close_code)) {
      std::abort();
    }
    if (event.kind == WsEvent::Kind::fail && event.close_code != 1002 && event.close_code != 1009) {
      std::abort();
    }
  }
  return 0;
}
