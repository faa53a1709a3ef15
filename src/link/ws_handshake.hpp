// The WebSocket opening handshake, client side: the address dialled, the upgrade request, and
// the checks on the relay's answer (including redirects).
#pragma once

#include <string>
#include <string_view>

// A ws://, wss://, http:// or https:// address taken apart.
struct WsUrl {
  bool secure = false;
  std::string host;        // without IPv6 brackets
  bool host_is_ip = false; // an IPv4 or IPv6 literal: no SNI, and verified as an address
  std::string port;        // digits
  std::string host_header; // host[:port] as the address wrote it
  std::string target;      // path and query, "/" when empty
};

struct ParsedWsUrl {
  WsUrl url;
  std::string error; // empty when parsed
  bool ok() const { return error.empty(); }
};

ParsedWsUrl parseWsUrl(std::string_view text);

// `location` (absolute, or a path on the same server) against the address that answered it.
// A secure address is never redirected to a plain one.
ParsedWsUrl resolveRedirect(const WsUrl& base, std::string_view location);

// 16 random bytes from the system's cryptographic source, in Base64; empty if it failed.
std::string makeWsKey();
// The Sec-WebSocket-Accept value that a server must derive from `key`.
std::string wsAcceptFor(std::string_view key);

std::string buildHandshakeRequest(const WsUrl& url, std::string_view key,
                                  std::string_view subprotocol);

struct HandshakeAnswer {
  enum class Outcome { accepted, redirect, refused };
  Outcome outcome = Outcome::refused;
  std::string subprotocol; // when accepted: the one the relay chose, empty for none
  std::string location;    // when redirected
  std::string error;       // when refused: why
};

// Checks the head of the relay's answer (status line and headers up to the empty line).
HandshakeAnswer checkHandshakeAnswer(std::string_view head, std::string_view key,
                                     std::string_view subprotocol);
