// The limits and sources the relay link opens and runs with; tests shorten the limits.
#pragma once

#include "link/http_proxy.hpp"
#include "link/relay_protocol.hpp"

#include <chrono>
#include <cstddef>

struct WsSettings {
  std::size_t max_message_bytes = kMaxMessageBytes; // counted after reassembly
  int max_redirects = 10;
  // The whole open: name lookup, TCP, TLS, the upgrade answer and any redirects. A relay (or a
  // captive portal) that takes the TCP connection and never answers must not hold the link.
  std::chrono::milliseconds open_timeout{30'000};
  std::chrono::milliseconds close_wait{5000}; // for the relay's answer to our close
  // A relay that stops reading holds our frames in the send buffer for ever: a connection whose
  // pending output makes no progress for this long is dropped as lost.
  std::chrono::milliseconds write_stall_limit{60'000};
  // TCP keep-alive, so that a relay that vanished fails the read instead of looking alive.
  std::chrono::seconds keepalive_idle{60};
  std::chrono::seconds keepalive_interval{10};
  int keepalive_count = 6;
  // Where HTTPS_PROXY, HTTP_PROXY and NO_PROXY are read: the process environment by default.
  EnvironmentLookup environment = processEnvironment;
};
