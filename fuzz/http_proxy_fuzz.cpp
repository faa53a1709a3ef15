// Fuzzes what comes from outside on the way through an HTTP proxy: the proxy variable (parsed
// into a host, a port and credentials that must never show in a message), NO_PROXY, and the
// proxy's answer to CONNECT, whose refusal text goes to the console and the log.
#include "link/http_proxy.hpp"
#include "request_head_lines.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Printable ASCII only: the text may go into a console line, the log and a page.
bool isPrintable(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

bool isPortText(std::string_view port) {
  return !port.empty() && port.size() <= 5 && port.front() != '0' &&
         std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         std::stoi(std::string(port)) <= 65535;
}

void checkProxyAddress(std::string_view text) {
  const ParsedHttpProxy parsed = parseHttpProxy(text);
  if (!parsed.ok()) {
    // Messages never quote the address, so no credentials can leak through them.
    if (!isPrintable(parsed.error) || parsed.error.find('@') != std::string::npos) {
      std::abort();
    }
    return;
  }
  const HttpProxy& proxy = parsed.proxy;
  const bool ipv6 = proxy.host.find(':') != std::string::npos;
  const std::string expected_display =
      "http://" + (ipv6 ? "[" + proxy.host + "]" : proxy.host) + ":" + proxy.port;
  if (proxy.host.empty() || !isPortText(proxy.port) || proxy.display != expected_display ||
      !isPrintable(proxy.display) || proxy.display.find('@') != std::string::npos) {
    std::abort();
  }
  if (!proxy.authorization.empty() && !proxy.authorization.starts_with("Basic ")) {
    std::abort();
  }
  if (!isPrintable(proxy.authorization)) {
    std::abort();
  }
}

void checkRoute(std::string_view text) {
  const std::string value(text);
  const auto environment = [&value](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HTTPS_PROXY" || std::string_view(name) == "NO_PROXY") {
      return value;
    }
    return std::nullopt;
  };
  for (const char* relay : {"wss://relay.example.com/ws/", "wss://[2001:db8::7]:8443/ws/"}) {
    const WsUrl url = parseWsUrl(relay).url;
    const ProxyRoute route = proxyForRelay(url, environment);
    if (!route.ok()) {
      if (route.proxy || !isPrintable(route.error) || route.error.find('@') != std::string::npos) {
        std::abort();
      }
      continue;
    }
    if (route.proxy) {
      const std::size_t lines = route.proxy->authorization.empty() ? 3 : 4;
      if (!linesAreWhole(buildConnectRequest(url, *route.proxy), lines)) {
        std::abort();
      }
    }
  }
}

void checkAnswer(std::string_view head) {
  const ConnectAnswer answer = checkConnectAnswer(head, "http://proxy.example:3128");
  if (answer.tunnel != answer.error.empty()) {
    std::abort();
  }
  if (!answer.tunnel && (!answer.error.starts_with("proxy http://proxy.example:3128 ") ||
                         !isPrintable(answer.error))) {
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkProxyAddress(input);
  checkRoute(input);
  checkAnswer(input);
  for (const char* host : {"relay.example.com", "203.0.113.7", "2001:db8::7"}) {
    noProxyMatches(input, host, "443");
  }
  return 0;
}
