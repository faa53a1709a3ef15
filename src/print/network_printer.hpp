// Raw TCP delivery of a job to a network printer, on the link's io_context.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace boost::asio {
class io_context;
}

struct NetworkPrinterLimits {
  std::chrono::milliseconds connect{10'000}; // name lookup included
  std::chrono::milliseconds write{60'000};
};

struct NetworkDelivery {
  enum class Outcome {
    delivered,
    bad_address,  // no port, a stray colon: it can never work
    unreachable,  // the name did not resolve, the connect was refused or ran out of time
    write_failed, // the printer may have taken part of the job
  };
  Outcome outcome = Outcome::delivered;
  bool close_failed = false; // the connection did not close cleanly
  std::string error;         // what went wrong, for the record
};

// Connects to `socket` (host:port), writes all of `data`, closes; nothing is read from the
// printer. `done` runs on `io`, inside this call when the printer took the job at once (the
// usual case on a local network); nothing is printed or logged. `data` must stay valid until
// then.
void deliverToNetworkPrinter(boost::asio::io_context& io, const std::string& socket,
                             std::string_view data, const NetworkPrinterLimits& limits,
                             std::function<void(const NetworkDelivery&)> done);

// A job's first delivery, reported as the agent always has: "Error: network printer not found",
// "Error: network communication error" and "Error: closing connection" on the console, and the
// log lines that go with them.
void reportNetworkDelivery(const std::string& socket, const NetworkDelivery& delivery);

// deliverToNetworkPrinter, then reportNetworkDelivery; `done` gets the outcome.
void sendToNetworkPrinter(boost::asio::io_context& io, const std::string& socket,
                          std::string_view data, const NetworkPrinterLimits& limits,
                          std::function<void(const NetworkDelivery&)> done);
