// Host and origin checks for incoming panel requests.
#include "panel/request_guard.hpp"

#include "shell/ascii_case.hpp"
#include "shell/ip_literal.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The host part of a Host header value: "[::1]:40009" -> "::1", "localhost:40009" -> "localhost".
std::string_view hostName(std::string_view value) {
  if (value.starts_with('[')) {
    size_t close = value.find(']');
    return close == std::string_view::npos ? value : value.substr(1, close - 1);
  }
  size_t colon = value.find(':');
  if (colon != std::string_view::npos && value.find(':', colon + 1) == std::string_view::npos) {
    return value.substr(0, colon);
  }
  return value;
}

// "scheme://authority" of a URL, or empty when it has no authority.
std::string_view urlOrigin(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    return {};
  }
  size_t end = url.find_first_of("/?#", scheme_end + 3);
  return url.substr(0, end);
}

std::vector<std::string> panelOrigins(std::string_view panel_host, std::string_view panel_port) {
  std::vector<std::string> hosts = {"localhost", "127.0.0.1", "[::1]"};
  if (!panel_host.empty()) {
    bool bare_ipv6 = panel_host.find(':') != std::string_view::npos && panel_host[0] != '[';
    hosts.push_back(bare_ipv6 ? "[" + std::string(panel_host) + "]" : std::string(panel_host));
  }
  std::vector<std::string> origins;
  for (const std::string& host : hosts) {
    origins.push_back("http://" + host + ":" + std::string(panel_port));
    // Browsers leave the default port out of an origin.
    if (panel_port == "80") {
      origins.push_back("http://" + host);
    }
  }
  return origins;
}

} // namespace

bool hostAllowed(std::string_view host_header, std::string_view panel_host) {
  if (host_header.empty()) {
    return true;
  }
  std::string_view name = hostName(host_header);
  return isIpLiteral(name) || equalsIgnoringAsciiCase(name, "localhost") ||
         (!panel_host.empty() && equalsIgnoringAsciiCase(name, hostName(panel_host)));
}

bool originAllowed(const HttpRequest& request, std::string_view panel_host,
                   std::string_view panel_port) {
  if (request.method != "POST") {
    return true;
  }
  std::string origin;
  if (request.hasHeader("Origin")) {
    origin = request.header("Origin");
  } else if (request.hasHeader("Referer")) {
    origin = urlOrigin(request.header("Referer"));
  } else {
    return true;
  }
  // Same-origin: the browser opened the page at the address this request came to. The Host
  // check keeps a rebound name out; an empty Host names no address.
  std::string host = request.header("Host");
  if (!host.empty() && hostAllowed(host, panel_host) && origin == "http://" + host) {
    return true;
  }
  std::vector<std::string> allowed = panelOrigins(panel_host, panel_port);
  return std::any_of(allowed.begin(), allowed.end(),
                     [&](const std::string& own) { return equalsIgnoringAsciiCase(origin, own); });
}
