// Taking "host:port" apart.
#include "shell/host_port.hpp"

HostPort splitHostPort(std::string_view text) {
  HostPort split;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) {
      split.fault = HostPort::Fault::unclosed_bracket;
      return split;
    }
    const std::string_view after = text.substr(close + 1);
    if (!after.empty() && after.front() != ':') {
      split.fault = HostPort::Fault::text_after_bracket;
      return split;
    }
    // In "[::1]:443" the bracket closes at 4, so the host is the three characters from 1 and the
    // port is "443". "[::1]" and "[::1]:" both leave the port empty.
    split.host = text.substr(1, close - 1);
    split.port = after.empty() ? after : after.substr(1);
    split.bracketed = true;
    return split;
  }
  split.host = text;
  if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    split.host = text.substr(0, colon);
    split.port = text.substr(colon + 1);
  }
  // "::1" was split into host ":" and port "1"; both stay set beside the fault, so check ok()
  // before using them.
  if (split.host.find(':') != std::string_view::npos) {
    split.fault = HostPort::Fault::bare_ipv6;
  }
  return split;
}
