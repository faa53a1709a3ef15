// Fuzzes the check of the relay's handshake answer and the redirects it may ask for: any head
// must be accepted, followed or refused with a reason, and a redirect must never put anything
// into the next request but a target and a host.
#include "link/ws_handshake.hpp"
#include "request_head_lines.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  const HandshakeAnswer answer = checkHandshakeAnswer(head, kKey, "qorl");
  switch (answer.outcome) {
  case HandshakeAnswer::Outcome::refused:
    if (answer.error.empty()) {
      std::abort();
    }
    return 0;
  case HandshakeAnswer::Outcome::accepted:
    if (!answer.subprotocol.empty() && answer.subprotocol.size() != 4) {
      std::abort();
    }
    return 0;
  case HandshakeAnswer::Outcome::redirect:
    break;
  }
  if (answer.location.empty()) {
    std::abort();
  }
  const ParsedWsUrl base = parseWsUrl("wss://relay.example:8443/ws/");
  const ParsedWsUrl next = resolveRedirect(base.url, answer.location);
  if (!next.ok()) {
    return 0;
  }
  const WsUrl& url = next.url;
  const bool port_ok =
      !url.port.empty() && url.port.size() <= 5 &&
      std::all_of(url.port.begin(), url.port.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      std::stoi(url.port) >= 1 && std::stoi(url.port) <= 65535;
  if (url.host.empty() || !port_ok || !url.target.starts_with('/')) {
    std::abort();
  }
  // Request line, Host, Connection, Upgrade, Sec-WebSocket-Key, -Version, -Protocol, empty line.
  if (!linesAreWhole(buildHandshakeRequest(url, kKey, "qorl"), 8)) {
    std::abort();
  }
  return 0;
}
