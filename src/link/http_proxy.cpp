// Reaching the relay through an HTTP proxy. The proxy comes from the environment, as for most
// Linux services and WebSocket clients; Beast parses the proxy's answer to CONNECT.
#include "link/http_proxy.hpp"

#include "link/base64.hpp"
#include "shell/ascii_case.hpp"
#include "shell/host_port.hpp"
#include "shell/ip_literal.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdlib>

namespace http = boost::beast::http;

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The result is a view into the caller's characters, not a copy, so it is usable only while they
// live. Text that is blank throughout comes back empty, which the callers treat as "not set" or
// "no entry".
std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && isBlank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), asciiLower);
  return lower;
}

// False for empty text. Callers test this before std::stoul, which by itself would throw on text
// without a number and would accept leading blanks, a sign or trailing characters.
bool isDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A TCP port from 1 to 65535; nothing otherwise. Leading zeros are allowed ("0080").
std::optional<unsigned> portNumber(std::string_view text) {
  // The last character is kept even when it is a zero, so "000" becomes "0" and is refused below
  // as port 0. Stripping first also lets the five-character limit count only significant digits:
  // "000443" passes as 443.
  while (text.size() > 1 && text.front() == '0') {
    text.remove_prefix(1);
  }
  // Five digits at most, so the value is 99999 or less and the conversion cannot overflow; the
  // range check after it does the rest.
  if (!isDigits(text) || text.size() > 5) {
    return std::nullopt;
  }
  const unsigned number = static_cast<unsigned>(std::stoul(std::string(text)));
  if (number == 0 || number > 65535) {
    return std::nullopt;
  }
  return number;
}

// Letters, digits, '-', '.' and '_': what a host name we can resolve is made of.
bool isHostName(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

// The value of one hexadecimal digit in either case ('F' gives 15), or -1 for any other character,
// which percentDecode turns into a refusal.
int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  const char lower = asciiLower(c);
  if (lower >= 'a' && lower <= 'f') {
    return lower - 'a' + 10;
  }
  return -1;
}

// Replaces each %XX by its byte: "p%40ss" becomes "p@ss", as 4 * 16 + 0 is 64. One bad or cut-off
// escape refuses the whole text. Decoded bytes are not looked at again, so "%2541" gives "%41",
// and a '+' stays a '+'.
std::optional<std::string> percentDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '%') {
      decoded.push_back(text[at]);
      continue;
    }
    if (at + 2 >= text.size()) {
      return std::nullopt;
    }
    const int high = hexValue(text[at + 1]);
    const int low = hexValue(text[at + 2]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    decoded.push_back(static_cast<char>(high * 16 + low));
    // Skips the two digits; the loop's own increment steps past the '%'.
    at += 2;
  }
  return decoded;
}

// Whether the first `bits` bits of two addresses agree.
bool samePrefix(const IpAddress& a, const IpAddress& b, unsigned bits) {
  // Goes byte by byte, so a prefix that is no multiple of eight needs a partial mask for its last
  // byte: with 12 bits the first byte is compared under 0xFF and the second under 0xF0 (0xFF00 >>
  // 4 is 0x0FF0, cut to its low byte). Zero bits match any address.
  for (std::size_t k = 0; k < a.bytes.size() && bits > 0; ++k) {
    const unsigned take = std::min(bits, 8U);
    const auto mask = static_cast<unsigned char>(0xFF00U >> take);
    if ((a.bytes[k] & mask) != (b.bytes[k] & mask)) {
      return false;
    }
    bits -= take;
  }
  return true;
}

// A name without its one trailing dot ("example.com." is "example.com"), in lower case.
std::string canonicalName(std::string_view name) {
  if (!name.empty() && name.back() == '.') {
    name.remove_suffix(1);
  }
  return lowerCase(name);
}

// One NO_PROXY entry taken apart: a name (domain suffix), an address, or an address block.
struct NoProxyEntry {
  std::string name;            // lower case, without leading "*." or "."
  std::optional<IpAddress> ip; // an address or the start of a block
  unsigned prefix_bits = 128;  // of `ip`, counted in the 16-byte form
  std::string_view port;       // empty: any port
  bool valid = true;
};

// Takes one trimmed entry that is not empty. The forms are tried in order: address block, then
// host with optional port, then plain address, then name. Anything malformed comes back with
// `valid` false, and noProxyMatches passes over it without giving up on the entries after it.
NoProxyEntry parseNoProxyEntry(std::string_view text) {
  NoProxyEntry entry;
  std::string_view host = text;
  if (const std::size_t slash = text.find('/');
      slash != std::string_view::npos && text.front() != '[') {
    host = text.substr(0, slash);
    const std::string_view bits = text.substr(slash + 1);
    entry.ip = parseIp(host);
    const unsigned limit = entry.ip && entry.ip->v4 ? 32 : 128;
    // The order matters: the digits and the length are checked before std::stoul runs, so it can
    // neither throw nor overflow here. A length above 32 for IPv4 or 128 for IPv6 makes the entry
    // invalid.
    if (!entry.ip || !isDigits(bits) || bits.size() > 3 || std::stoul(std::string(bits)) > limit) {
      entry.valid = false;
      return entry;
    }
    entry.prefix_bits = static_cast<unsigned>(std::stoul(std::string(bits))) + (128 - limit);
    return entry;
  }
  const HostPort split = splitHostPort(text);
  switch (split.fault) {
  case HostPort::Fault::none:
    host = split.host;
    entry.port = split.port;
    break;
  case HostPort::Fault::unclosed_bracket:
  case HostPort::Fault::text_after_bracket:
    entry.valid = false;
    return entry;
  case HostPort::Fault::bare_ipv6:
    break; // an IPv6 address without brackets and so without a port: the whole entry
  }
  if (split.bracketed && !parseIp(host)) {
    entry.valid = false; // only an IPv6 address goes in brackets
    return entry;
  }
  if (!entry.port.empty() && !portNumber(entry.port)) {
    entry.valid = false;
    return entry;
  }
  entry.ip = parseIp(host);
  if (entry.ip) {
    return entry;
  }
  // Only the '*' goes here; the loop below takes the dot. "*.example.com", ".example.com" and
  // "example.com" thus all end up as the same name and match alike, the bare domain included.
  if (host.starts_with("*.")) {
    host.remove_prefix(1);
  }
  while (!host.empty() && host.front() == '.') {
    host.remove_prefix(1);
  }
  entry.name = canonicalName(host);
  // An entry made only of dots, or "*.", leaves no name and is dropped.
  entry.valid = !entry.name.empty();
  return entry;
}

std::string sanitisedReason(std::string_view reason) {
  constexpr std::size_t kMaxReason = 128;
  std::string text(reason.substr(0, kMaxReason));
  for (char& c : text) {
    if (c < 0x20 || c > 0x7E) {
      c = '?';
    }
  }
  return text;
}

// The first of the two variables that is set and not blank; nothing when neither is.
struct FoundVariable {
  const char* name = nullptr;
  std::string value;
};

// The upper-case name is asked first. A variable that is set but blank counts as unset, so the
// lower-case one still gets its turn. The name found is returned with the value so that an error
// can say which variable to correct; it points at the caller's string.
std::optional<FoundVariable> firstSet(const EnvironmentLookup& environment, const char* upper,
                                      const char* lower) {
  for (const char* name : {upper, lower}) {
    if (const std::optional<std::string> value = environment(name)) {
      const std::string_view trimmed = trimBlanks(*value);
      if (!trimmed.empty()) {
        return FoundVariable{name, std::string(trimmed)};
      }
    }
  }
  return std::nullopt;
}

} // namespace

std::optional<std::string> processEnvironment(const char* name) {
  // std::getenv returns null for an unset variable, and a std::string must not be built from null.
  // The copy keeps the value independent of later changes to the environment.
  const char* value = std::getenv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

// Works from the outside in: scheme, then what follows the authority, then credentials, then host
// and port. The scheme may be left out, so "proxy.example:3128" is accepted. The first problem
// ends the parse with `error` set; `proxy.host`, `proxy.port` and `proxy.display` are filled only
// once everything has passed.
ParsedHttpProxy parseHttpProxy(std::string_view text) {
  // No message below quotes the address: a typo may put the password where the host belongs.
  ParsedHttpProxy result;
  HttpProxy& proxy = result.proxy;
  text = trimBlanks(text);
  std::string_view rest = text;
  if (const std::size_t scheme_end = text.find("://"); scheme_end != std::string_view::npos) {
    const std::string_view scheme = text.substr(0, scheme_end);
    if (!equalsIgnoringAsciiCase(scheme, "http")) {
      // The scheme is repeated in the message only when it is short and made of host-name
      // characters; otherwise the message goes without it.
      const bool printable = scheme.size() <= 16 && isHostName(scheme);
      result.error = "unsupported scheme" +
                     (printable ? " \"" + std::string(scheme) + "\"" : std::string()) +
                     " (only http:// proxies are supported)";
      return result;
    }
    rest = text.substr(scheme_end + 3);
  }
  const std::size_t authority_end = rest.find_first_of("/?#");
  if (authority_end != std::string_view::npos && rest.substr(authority_end) != "/") {
    result.error = "a path, query or fragment after the proxy's host and port is not supported";
    return result;
  }
  std::string_view authority = rest.substr(0, authority_end);

  // Credentials: everything before the last '@', so that a raw '@' in a password still works.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view user_info = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    // The split at the first colon comes before decoding, so a password may hold colons, raw or
    // escaped. Without a colon the whole part is the user name and the password is empty.
    const std::size_t colon = user_info.find(':');
    const std::optional<std::string> user = percentDecode(user_info.substr(0, colon));
    const std::optional<std::string> password = percentDecode(
        colon == std::string_view::npos ? std::string_view() : user_info.substr(colon + 1));
    if (!user || !password) {
      result.error = "a bad percent-escape in the proxy's user name or password";
      return result;
    }
    // Basic authentication cannot carry a colon in the user name.
    if (user->find(':') != std::string::npos) {
      result.error = "the proxy's user name contains a colon";
      return result;
    }
    if (!user_info.empty()) {
      proxy.authorization = "Basic " + encodeBase64(*user + ":" + *password);
    }
  }

  const HostPort split = splitHostPort(authority);
  switch (split.fault) {
  case HostPort::Fault::none:
    break;
  case HostPort::Fault::unclosed_bracket:
  case HostPort::Fault::text_after_bracket:
    result.error = "a bad IPv6 address in square brackets";
    return result;
  case HostPort::Fault::bare_ipv6:
    result.error = "an IPv6 address needs square brackets";
    return result;
  }
  const std::string_view host = split.host;
  const std::string_view port = split.port;
  const bool bracketed = split.bracketed;
  if (host.empty()) {
    result.error = "no host";
    return result;
  }
  // In brackets the text must parse as an address and contain a colon, which keeps out an IPv4
  // address in brackets. Without brackets an IPv4 address passes as a host name, being digits and
  // dots.
  if (bracketed ? !parseIp(host) || host.find(':') == std::string_view::npos : !isHostName(host)) {
    result.error = "the host is neither a host name nor an IP address";
    return result;
  }
  const std::optional<unsigned> port_number = port.empty() ? 80U : portNumber(port);
  if (!port_number) {
    result.error = "the port is not a number from 1 to 65535";
    return result;
  }
  // The host is kept without brackets and the port in plain decimal, so "0080" becomes "80".
  // `display` is built from these two alone and so never carries the credentials; it is the form
  // to use in messages.
  proxy.host = std::string(host);
  proxy.port = std::to_string(*port_number);
  proxy.display = "http://" + (bracketed ? "[" + proxy.host + "]" : proxy.host) + ":" + proxy.port;
  return result;
}

// Entries are separated by commas and tried from left to right until one matches; blank ones are
// skipped, and "*" matches every relay. Ports are compared as numbers, so "0443" equals "443". An
// entry with a port cannot match when the relay's own port is not valid.
bool noProxyMatches(std::string_view no_proxy, std::string_view host, std::string_view port) {
  const std::string relay_name = canonicalName(host);
  const std::optional<IpAddress> relay_ip = parseIp(host);
  const std::optional<unsigned> relay_port = portNumber(port);
  while (!no_proxy.empty()) {
    const std::size_t comma = no_proxy.find(',');
    const std::string_view text = trimBlanks(no_proxy.substr(0, comma));
    no_proxy.remove_prefix(comma == std::string_view::npos ? no_proxy.size() : comma + 1);
    if (text == "*") {
      return true;
    }
    if (text.empty()) {
      continue;
    }
    const NoProxyEntry entry = parseNoProxyEntry(text);
    if (!entry.valid || (!entry.port.empty() && portNumber(entry.port) != relay_port)) {
      continue;
    }
    if (entry.ip) {
      if (relay_ip && samePrefix(*entry.ip, *relay_ip, entry.prefix_bits)) {
        return true;
      }
      continue;
    }
    // Names never match an address: the agent does not resolve the relay's name to compare.
    if (!relay_ip && (relay_name == entry.name ||
                      (relay_name.size() > entry.name.size() && relay_name.ends_with(entry.name) &&
                       relay_name[relay_name.size() - entry.name.size() - 1] == '.'))) {
      return true;
    }
  }
  return false;
}

bool isLoopbackHost(std::string_view host) {
  if (const std::optional<IpAddress> ip = parseIp(host)) {
    // 127.0.0.0/8 in its IPv4-mapped form, or ::1.
    static constexpr IpAddress kLoopbackV4{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127}, true};
    static constexpr IpAddress kLoopbackV6{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    // 104 bits are the 96 of the mapped prefix plus the 8 of "127."; ::1 has to match in full.
    return samePrefix(*ip, kLoopbackV4, 104) || samePrefix(*ip, kLoopbackV6, 128);
  }
  const std::string name = canonicalName(host);
  return name == "localhost" || name.ends_with(".localhost");
}

// The order of the checks decides what can go wrong: a loopback relay never consults the
// environment, and a relay exempted by NO_PROXY never has the proxy address parsed, so a malformed
// address is no error for it. A route returned with neither a proxy nor an error means that no
// proxy applies.
ProxyRoute proxyForRelay(const WsUrl& relay, const EnvironmentLookup& environment) {
  ProxyRoute route;
  if (isLoopbackHost(relay.host)) {
    return route;
  }
  const std::optional<FoundVariable> variable =
      relay.secure ? firstSet(environment, "HTTPS_PROXY", "https_proxy")
                   : firstSet(environment, "HTTP_PROXY", "http_proxy");
  if (!variable) {
    return route;
  }
  if (const std::optional<FoundVariable> no_proxy = firstSet(environment, "NO_PROXY", "no_proxy");
      no_proxy && noProxyMatches(no_proxy->value, relay.host, relay.port)) {
    return route;
  }
  ParsedHttpProxy parsed = parseHttpProxy(variable->value);
  if (!parsed.ok()) {
    route.error = std::string(variable->name) + " is not a usable proxy address: " + parsed.error;
    return route;
  }
  // The relay's host goes into the CONNECT request line and its Host header.
  const bool fits_request_line = std::all_of(relay.host.begin(), relay.host.end(), [](char c) {
    return c > 0x20 && c < 0x7F && c != '[' && c != ']' && c != '/';
  });
  if (relay.host.empty() || !fits_request_line || !isDigits(relay.port)) {
    route.error =
        "the relay's address cannot be named in a request to the proxy " + parsed.proxy.display;
    return route;
  }
  route.proxy = std::move(parsed.proxy);
  return route;
}

// Expects a relay that has passed the checks in proxyForRelay, as nothing is escaped here. A colon
// in the host can only mean IPv6, which needs brackets to set it apart from the port. The empty
// line at the end closes the header.
std::string buildConnectRequest(const WsUrl& relay, const HttpProxy& proxy) {
  const bool ipv6 = relay.host.find(':') != std::string::npos;
  const std::string authority = (ipv6 ? "[" + relay.host + "]" : relay.host) + ":" + relay.port;
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\n";
  request += "Host: " + authority + "\r\n";
  if (!proxy.authorization.empty()) {
    request += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  }
  request += "\r\n";
  return request;
}

// Judges the header of the proxy's answer: any 2xx status opens the tunnel, and every other
// outcome yields an error that starts with the proxy's display address. Redirects are not
// followed; a 3xx is reported like any refusal.
ConnectAnswer checkConnectAnswer(std::string_view head, std::string_view proxy_display) {
  ConnectAnswer answer;
  const std::string proxy_name = "proxy " + std::string(proxy_display);
  if (head.empty()) {
    answer.error = proxy_name + " closed the connection without answering";
    return answer;
  }
  http::response_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kMaxProxyAnswerHead));
  parser.skip(true); // a refusal's body is never read
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(head.data(), head.size()), ec);
  // Tested before the general error below, because Beast reports a header that ends too early as
  // an error as well, and a cut-off answer deserves its own message.
  if (ec == http::error::need_more || (!ec && !parser.is_header_done())) {
    answer.error = proxy_name + " sent an incomplete answer";
    return answer;
  }
  if (ec) {
    answer.error = proxy_name + " sent a malformed answer: " + ec.message();
    return answer;
  }
  const auto& response = parser.get();
  const unsigned status = response.result_int();
  if (status >= 200 && status < 300) {
    answer.tunnel = true;
    return answer;
  }
  answer.error = proxy_name + " answered " + std::to_string(status);
  // The reason as the proxy wrote it: Beast's reason() would put its own text in place of an
  // empty one. The parser has checked the line: "HTTP/1.1 407 " is 13 characters.
  const std::string_view status_line = head.substr(0, head.find_first_of("\r\n"));
  const std::string reason = sanitisedReason(status_line.size() > 13 ? status_line.substr(13) : "");
  if (!reason.empty()) {
    answer.error += " " + reason;
  }
  return answer;
}
