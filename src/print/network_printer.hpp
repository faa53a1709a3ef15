// Raw TCP delivery of a job to a network printer, on the link's io_context.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace boost::asio {
class io_context;
}
class JobsInHand;

struct NetworkPrinterLimits {
  std::chrono::milliseconds connect{10'000}; // name lookup included
  std::chrono::milliseconds write{60'000};
  // After the last byte, how long the printer may take to end the connection. Past it the job
  // counts as delivered only if the printer has acknowledged every byte.
  std::chrono::milliseconds confirm{5'000};
};

struct NetworkDelivery {
  enum class Outcome {
    delivered,
    bad_address,  // no port, a stray colon: it can never work
    unreachable,  // the name did not resolve, the connect was refused or ran out of time
    write_failed, // the printer did not take the whole job: the connection broke, or ran out
                  // of time, before it ended the connection or acknowledged every byte
    cut_at_stop,  // the agent's stop came before the printer answered, or before the job was
                  // over by the stop's deadline: not delivered
  };
  Outcome outcome = Outcome::delivered;
  bool close_failed = false; // the connection did not close cleanly
  std::string error;         // what went wrong, for the record
};

// Connects to `socket` (host:port), writes all of `data`, ends our side of the connection and
// waits for the printer to end its own: only then is the job delivered. What the printer sends
// meanwhile is read and thrown away. `done` runs on `io`, inside this call when the printer
// ended at once; nothing is printed or logged. `data` must stay valid until then. With
// `in_hand`, the delivery is a job in hand that the agent's stop cuts short (cut_at_stop).
void deliverToNetworkPrinter(boost::asio::io_context& io, const std::string& socket,
                             std::string_view data, const NetworkPrinterLimits& limits,
                             std::function<void(const NetworkDelivery&)> done,
                             JobsInHand* in_hand = nullptr);

// A job's first delivery, reported as the agent always has: "Error: network printer not found",
// "Error: network communication error" and "Error: closing connection" on the console, and the
// log lines that go with them; "Payload sent to network device: " once the printer has the
// job. A job cut at the stop says nothing here: the kept line says it all.
void reportNetworkDelivery(const std::string& socket, const NetworkDelivery& delivery);

// deliverToNetworkPrinter, then reportNetworkDelivery; `done` gets the outcome.
void sendToNetworkPrinter(boost::asio::io_context& io, const std::string& socket,
                          std::string_view data, const NetworkPrinterLimits& limits,
                          std::function<void(const NetworkDelivery&)> done,
                          JobsInHand* in_hand = nullptr);
