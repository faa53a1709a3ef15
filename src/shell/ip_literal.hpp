// Whether a host name is an IPv4 or IPv6 address literal (without brackets).
#pragma once

#include <arpa/inet.h>
#include <array>
#include <string>
#include <string_view>

inline bool isIpLiteral(std::string_view host) {
  // inet_pton stops at a NUL: "127.0.0.1\0x" is no address, whatever its start reads as.
  if (host.find('\0') != std::string_view::npos) {
    return false;
  }
  const std::string text(host);
  std::array<unsigned char, 16> address{};
  return inet_pton(AF_INET, text.c_str(), address.data()) == 1 ||
         inet_pton(AF_INET6, text.c_str(), address.data()) == 1;
}
