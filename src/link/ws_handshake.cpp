// The WebSocket opening handshake, client side. Beast parses the relay's HTTP answer; every
// check on it is ours, because the relay's subprotocol and extension rules are stricter than
// Beast's.
#include "link/ws_handshake.hpp"

#include "link/base64.hpp"
#include "shell/ascii_case.hpp"
#include "shell/host_port.hpp"
#include "shell/ip_literal.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cctype>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <vector>

namespace http = boost::beast::http;

namespace {

// The result is a view into the caller's characters, so it lives no longer than they do. A value
// of nothing but blanks comes back empty.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// Whether any of the header's comma-separated values is `token`, letter case aside.
template <class Fields>
bool hasToken(const Fields& fields, http::field name, std::string_view token) {
  // A header may be sent on several lines, so each line with this name is searched. For
  // "keep-alive, Upgrade" the first piece fails, the comma is dropped, and " Upgrade" is trimmed
  // and matched.
  auto [first, last] = fields.equal_range(name);
  for (auto it = first; it != last; ++it) {
    std::string_view rest(it->value().data(), it->value().size());
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      // Without a comma, `comma` is npos and substr takes all that is left, so the last piece is
      // compared before the loop ends.
      if (equalsIgnoringAsciiCase(trim(rest.substr(0, comma)), token)) {
        return true;
      }
      if (comma == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

} // namespace

// Failures are reported through `error`; `url` may be partly filled by then, so callers must test
// ok() before using it.
ParsedWsUrl parseWsUrl(std::string_view text) {
  ParsedWsUrl result;
  WsUrl& url = result.url;
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) {
    result.error = "address without a scheme: " + std::string(text);
    return result;
  }
  const std::string_view scheme = text.substr(0, scheme_end);
  if (equalsIgnoringAsciiCase(scheme, "wss") || equalsIgnoringAsciiCase(scheme, "https")) {
    url.secure = true;
  } else if (!equalsIgnoringAsciiCase(scheme, "ws") && !equalsIgnoringAsciiCase(scheme, "http")) {
    result.error = "unsupported scheme in " + std::string(text);
    return result;
  }
  std::string_view rest = text.substr(scheme_end + 3);
  const std::size_t authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  url.target =
      authority_end == std::string_view::npos ? "/" : std::string(rest.substr(authority_end));
  if (url.target.front() != '/') {
    url.target.insert(0, "/");
  }
  // A fragment is meant for the client and is not sent to a server. The leading slash is already
  // in place, so "#top" became "/#top" and is cut to "/", never to an empty target.
  if (const std::size_t fragment = url.target.find('#'); fragment != std::string::npos) {
    url.target.resize(fragment);
  }
  // Searching the authority alone leaves an '@' in the path or query allowed.
  if (authority.find('@') != std::string_view::npos) {
    result.error = "user information in the address is not supported: " + std::string(text);
    return result;
  }
  // Kept as written, brackets and port included, because it is sent in the Host header; `host` and
  // `port` below are for connecting and for TLS.
  url.host_header = std::string(authority);

  const HostPort split = splitHostPort(authority);
  switch (split.fault) {
  case HostPort::Fault::none:
    break;
  case HostPort::Fault::unclosed_bracket:
    result.error = "unclosed bracket in " + std::string(text);
    return result;
  case HostPort::Fault::text_after_bracket:
    result.error = "bad host in " + std::string(text);
    return result;
  case HostPort::Fault::bare_ipv6:
    result.error = "an IPv6 address needs square brackets: " + std::string(text);
    return result;
  }
  const std::string_view host = split.host;
  std::string_view port = split.port;
  if (host.empty()) {
    result.error = "no host in " + std::string(text);
    return result;
  }
  if (port.empty()) {
    port = url.secure ? "443" : "80";
  }
  const bool digits_only = std::all_of(port.begin(), port.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
  // The order matters: std::stoi throws on text without digits and on numbers too large for an
  // int, so both are ruled out first. "99999" passes the length test and is refused by the range
  // test.
  if (!digits_only || port.size() > 5 || std::stoi(std::string(port)) > 65535 ||
      std::stoi(std::string(port)) == 0) {
    result.error = "invalid port in " + std::string(text);
    return result;
  }
  url.host = std::string(host);
  url.port = std::string(port);
  // Tested on the host without brackets. The TLS setup uses the flag to choose between checking an
  // address and checking a name.
  url.host_is_ip = isIpLiteral(url.host);
  return result;
}

ParsedWsUrl resolveRedirect(const WsUrl& base, std::string_view location) {
  if (location.find("://") != std::string_view::npos) {
    ParsedWsUrl result = parseWsUrl(location);
    // The authentication message carries the API key: never follow a verified link to a
    // plain-text address.
    if (result.ok() && base.secure && !result.url.secure) {
      // `url` stays filled in, but the error makes ok() false, and that stops followRedirect()
      // from dialling it.
      result.error = "refused redirect from a secure to a plain address: " + std::string(location);
    }
    return result;
  }
  ParsedWsUrl result;
  // The server stays the same: scheme, host, port and Host header are copied, and just the target
  // is replaced.
  result.url = base;
  if (location.empty()) {
    result.error = "empty redirect location";
    return result;
  }
  if (location.front() == '/') {
    result.url.target = std::string(location);
  } else {
    // A relative path replaces what follows the last slash: base "/v1/ws" with location "ws2"
    // keeps "/v1/" and gives "/v1/ws2".
    const std::string directory = base.target.substr(0, base.target.rfind('/') + 1);
    result.url.target = directory + std::string(location);
  }
  return result;
}

std::string makeWsKey() {
  std::array<unsigned char, 16> nonce{};
  // RAND_bytes returns 1 on success. On any other result the empty key makes sendUpgrade() give up
  // instead of sending a predictable one.
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    return {};
  }
  return encodeBase64(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
}

std::string wsAcceptFor(std::string_view key) {
  std::string input(key);
  // The fixed GUID from RFC 6455. It is appended to the key's Base64 text, not to the 16 decoded
  // bytes, and the raw 20-byte digest is then encoded, not its hex form.
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  return encodeBase64(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// `key` must be the same string that later goes to checkHandshakeAnswer(). No
// Sec-WebSocket-Extensions header is sent, which is why that function refuses an answer naming
// one.
std::string buildHandshakeRequest(const WsUrl& url, std::string_view key,
                                  std::string_view subprotocol) {
  std::string request = "GET " + url.target + " HTTP/1.1\r\n";
  request += "Host: " + url.host_header + "\r\n";
  request += "Connection: Upgrade\r\n";
  request += "Upgrade: websocket\r\n";
  request += "Sec-WebSocket-Version: 13\r\n";
  request += "Sec-WebSocket-Key: " + std::string(key) + "\r\n";
  request += "Sec-WebSocket-Protocol: " + std::string(subprotocol) + "\r\n";
  // The empty line ends the head; without it the server would go on waiting for headers.
  request += "\r\n";
  return request;
}

HandshakeAnswer checkHandshakeAnswer(std::string_view head, std::string_view key,
                                     std::string_view subprotocol) {
  // The outcome starts as refused, so an early return need only set `error`.
  HandshakeAnswer answer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true); // only the head matters; a redirect's body is never read
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(head.data(), head.size()), ec);
  // A head that stops before its empty line is refused here as well.
  if (ec || !parser.is_header_done()) {
    answer.error = "malformed handshake answer" + (ec ? ": " + ec.message() : std::string());
    return answer;
  }
  const auto& response = parser.get();
  const unsigned status = response.result_int();

  // Handled before the upgrade checks, since a redirect is not expected to carry the upgrade
  // headers.
  if (status >= 300 && status < 400) {
    const auto location = response.find(http::field::location);
    if (location == response.end() || location->value().empty()) {
      answer.error = "redirect " + std::to_string(status) + " without a Location";
      return answer;
    }
    answer.outcome = HandshakeAnswer::Outcome::redirect;
    answer.location = std::string(location->value());
    return answer;
  }
  if (status != 101) {
    answer.error = "expected handshake status 101, got " + std::to_string(status);
    if (!response.reason().empty()) {
      answer.error += " " + std::string(response.reason());
    }
    return answer;
  }
  if (!hasToken(response, http::field::connection, "upgrade")) {
    answer.error = "handshake answer lacks Connection: Upgrade";
    return answer;
  }
  if (!hasToken(response, http::field::upgrade, "websocket")) {
    answer.error = "handshake answer lacks Upgrade: websocket";
    return answer;
  }
  const auto accept = response.find(http::field::sec_websocket_accept);
  // Base64 is case-sensitive, so this comparison is exact, unlike the token checks above. A match
  // shows that the server answered this very key and not some earlier request.
  if (accept == response.end() || trim(accept->value()) != wsAcceptFor(key)) {
    answer.error = "handshake answer has a wrong Sec-WebSocket-Accept";
    return answer;
  }
  // The header's presence is enough, even with an empty value: an extension could change the
  // framing in ways the client has not agreed to.
  if (response.count(http::field::sec_websocket_extensions) > 0) {
    answer.error = "relay chose an extension that was not offered: " +
                   std::string(response[http::field::sec_websocket_extensions]);
    return answer;
  }
  // This counts header lines, so two lines are refused even if they agree. One line listing "a, b"
  // is not split and fails the comparison below as a whole.
  const auto count = response.count(http::field::sec_websocket_protocol);
  if (count > 1) {
    answer.error = "relay named more than one subprotocol";
    return answer;
  }
  if (count == 1) {
    const std::string_view chosen = trim(response[http::field::sec_websocket_protocol]);
    if (!equalsIgnoringAsciiCase(chosen, subprotocol)) {
      answer.error = "relay chose subprotocol \"" + std::string(chosen) + "\", not \"" +
                     std::string(subprotocol) + "\"";
      return answer;
    }
    // Copied because `chosen` points into the parser, which ends with this function. The relay's
    // own spelling is kept, and with no such header the field stays empty and the answer is still
    // accepted.
    answer.subprotocol = std::string(chosen);
  }
  answer.outcome = HandshakeAnswer::Outcome::accepted;
  return answer;
}
