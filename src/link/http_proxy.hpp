// Reaching the relay through an HTTP proxy: which proxy the environment names for a relay
// address (HTTPS_PROXY, HTTP_PROXY, NO_PROXY), the CONNECT request that opens the tunnel, and the
// check on the proxy's answer. Pure functions: the open does the I/O.
#pragma once

#include "link/ws_handshake.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// An environment variable's value; nothing when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment (getenv).
std::optional<std::string> processEnvironment(const char* name);

struct HttpProxy {
  std::string host;          // without IPv6 brackets
  std::string port;          // digits; "80" when the address names none
  std::string authorization; // the Proxy-Authorization value ("Basic ..."); empty without user
  std::string display;       // "http://proxy.example:3128": for messages, never the credentials
};

struct ParsedHttpProxy {
  HttpProxy proxy;
  std::string error; // empty when parsed; never holds the credentials
  bool ok() const { return error.empty(); }
};

// `http://[user[:password]@]host[:port][/]`; an address without a scheme is taken as http://.
ParsedHttpProxy parseHttpProxy(std::string_view text);

// Whether a NO_PROXY list exempts the relay `host` (without brackets) on `port`: "*", host names
// and domain suffixes (".example.com" and "example.com" both cover the domain and every name
// under it), IP addresses and CIDR blocks, each optionally with ":port". Names compare without
// regard to letter case; blanks around the commas do not count.
bool noProxyMatches(std::string_view no_proxy, std::string_view host, std::string_view port);

// localhost, names under .localhost, 127.0.0.0/8 and ::1: never sent to a proxy.
bool isLoopbackHost(std::string_view host);

struct ProxyRoute {
  std::optional<HttpProxy> proxy; // nothing: dial the relay directly
  std::string error;              // set: the open must fail with this description
  bool ok() const { return error.empty(); }
};

// The route to `relay`: HTTPS_PROXY (else https_proxy) for wss://, HTTP_PROXY (else http_proxy)
// for ws://, unless the relay is loopback or NO_PROXY (else no_proxy) exempts it. Unset or empty
// variables mean a direct connection. A malformed proxy variable gives an error naming it.
ProxyRoute proxyForRelay(const WsUrl& relay,
                         const EnvironmentLookup& environment = processEnvironment);

// The request that asks `proxy` for a tunnel to the relay, e.g.
// "CONNECT relay.example:443 HTTP/1.1\r\nHost: relay.example:443\r\n\r\n", with a
// Proxy-Authorization line when the proxy has credentials. `relay` must have passed
// proxyForRelay, which refuses host names that cannot go into a request line.
std::string buildConnectRequest(const WsUrl& relay, const HttpProxy& proxy);

// Longest answer head read from a proxy; a real one is a few hundred bytes.
inline constexpr std::size_t kMaxProxyAnswerHead = std::size_t{8} * 1024;

struct ConnectAnswer {
  bool tunnel = false; // a 2xx: the bytes after the head belong to the relay
  std::string error;   // otherwise, e.g. "proxy http://proxy.example:3128 answered 407 Proxy
                       // Authentication Required"
};

// Checks the head of the proxy's answer to CONNECT (status line and headers up to and including
// the empty line). `proxy_display` is HttpProxy::display. When the proxy ended the connection
// before the empty line, pass what had arrived: an empty head says the proxy closed without
// answering, a partial one that its answer was incomplete.
ConnectAnswer checkConnectAnswer(std::string_view head, std::string_view proxy_display);
