// Taking "host:port" apart, the one way for every address the agent is given: the relay's, a
// proxy's, NO_PROXY entries and printer sockets. Each caller checks the host and port itself and
// words its own errors, since each kind of address has its own rules and texts.
#pragma once

#include <string_view>

struct HostPort {
  enum class Fault {
    none,
    unclosed_bracket,   // "[::1" without its ']'
    text_after_bracket, // "[::1]x": something other than ":port" after the ']'
    bare_ipv6,          // a colon left in the host: an IPv6 address needs its brackets
  };
  std::string_view host; // without the brackets of an IPv6 address
  std::string_view port; // empty when the text names none ("host" or "host:")
  bool bracketed = false;
  Fault fault = Fault::none;
  bool ok() const { return fault == Fault::none; }
};

// "host", "host:port", "[v6]" or "[v6]:port", split at the last colon outside brackets. The views
// point into `text`.
HostPort splitHostPort(std::string_view text);
