// Is the print scheduler there? Asked after lpr failed, to tell a scheduler that is down (stopped,
// crashed, restarting for a package upgrade), whose jobs are worth keeping, from a job it refused.
// lpr's own words are translated, so they are not read.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace boost::asio {
class io_context;
}

// What the print clients read to find the scheduler. The defaults are this system's; tests point
// them elsewhere.
struct SchedulerLookup {
  std::string cups_server;                            // CUPS_SERVER; empty when unset
  std::string home;                                   // HOME, for ~/.cups/client.conf
  std::string server_root = "/etc/cups";              // CUPS_SERVERROOT, for its client.conf
  std::string default_socket = "/run/cups/cups.sock"; // used when it exists and nothing is set
  std::string default_port = "631";                   // IPP_PORT

  // As lpr, which inherits the agent's environment, finds them.
  static SchedulerLookup fromEnvironment();
};

// Where lpr would reach the scheduler: a Unix socket path, or a host and port.
struct SchedulerAddress {
  std::string socket_path; // empty for a host
  std::string host;        // an IPv6 address without its brackets
  std::string port;

  // "/run/cups/cups.sock", "host:631" or "[::1]:631".
  std::string text() const;
};

// The first of CUPS_SERVER, ServerName in ~/.cups/client.conf, ServerName in the server root's
// client.conf; when none is set, the default socket if it exists, else localhost. The client
// goes only to that one: a server that is set but does not answer is not passed over.
SchedulerAddress schedulerAddress(const SchedulerLookup& lookup);

// Connects to `address`, on `io`: `done(true)` when something accepts, false when nothing does,
// the connect takes longer than `limit`, or the address cannot be a socket's. `done` runs on
// `io`, never inside this call.
void probeSchedulerAt(boost::asio::io_context& io, const SchedulerAddress& address,
                      std::chrono::milliseconds limit, std::function<void(bool answers)> done);

// probeSchedulerAt the address lpr would use now.
void probeScheduler(boost::asio::io_context& io, std::chrono::milliseconds limit,
                    std::function<void(bool answers)> done);
