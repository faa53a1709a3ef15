// The configuration of a link to a test relay: the defaults, the relay's address and an account.
#pragma once

#include "shell/config.hpp"

#include <cstdint>
#include <string>

inline Config relayConfig(const std::string& host, std::uint16_t port, bool secure) {
  Config conf;
  conf.loadDefaults();
  conf.Server.Host = host;
  conf.Server.Port = std::to_string(port);
  conf.Server.Secure = secure ? "yes" : "no";
  conf.Account = "acme";
  return conf;
}
