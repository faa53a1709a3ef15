// Raw TCP delivery of a job to a network printer.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

struct NetworkPrinterLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds write{60'000};
};

// Connects to `socket` (host:port), writes all of `data`, closes. Reports every outcome on the
// console and in the application log; nothing is read from the printer.
void sendToNetworkPrinter(const std::string& socket, std::string_view data,
                          const NetworkPrinterLimits& limits = {});
