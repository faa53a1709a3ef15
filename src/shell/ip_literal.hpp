// IPv4 and IPv6 address literals (without brackets): whether a host name is one, and its bytes.
#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <optional>
#include <string>
#include <string_view>

// An IPv4 or IPv6 address as 16 bytes (IPv4 in its IPv4-mapped IPv6 form), so that one
// comparison serves both families and "::1" equals "0:0::1".
struct IpAddress {
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;
};

inline std::optional<IpAddress> parseIp(std::string_view text) {
  // inet_pton stops at a NUL: "::1\0junk" is no address, whatever its start reads as.
  if (text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string copy(text);
  IpAddress ip;
  std::array<unsigned char, 4> v4{};
  if (inet_pton(AF_INET, copy.c_str(), v4.data()) == 1) {
    ip.v4 = true;
    ip.bytes[10] = 0xFF;
    ip.bytes[11] = 0xFF;
    std::copy(v4.begin(), v4.end(), ip.bytes.begin() + 12);
    return ip;
  }
  if (inet_pton(AF_INET6, copy.c_str(), ip.bytes.data()) == 1) {
    return ip;
  }
  return std::nullopt;
}

inline bool isIpLiteral(std::string_view host) {
  return parseIp(host).has_value();
}
