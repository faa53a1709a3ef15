// The scheduler probe: one connect to the socket that lpr would use, with a time limit. A connect
// that succeeds is an answer: a scheduler that is down has no listener there. Where lpr goes is
// worked out as the CUPS client library does it, so that a box whose queues live on another
// print server does not take every refused job for a scheduler that is down.
#include "print/scheduler_probe.hpp"

#include "shell/file_io.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <sys/un.h>
#include <unistd.h>

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::string_view kBlanks = " \t\r\n\f\v";

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (std::tolower(static_cast<unsigned char>(a[k])) !=
        std::tolower(static_cast<unsigned char>(b[k]))) {
      return false;
    }
  }
  return true;
}

// The last ServerName with a value in a client.conf, as the client reads it: "Directive value"
// lines, the directive in any case, a comment from the first "#" unless a backslash escapes it.
std::optional<std::string> serverNameIn(const std::string& path) {
  const FileText file = readWholeFile(path);
  if (!file.error.empty()) {
    return std::nullopt; // no such file: nothing set there
  }
  std::optional<std::string> server_name;
  std::string_view rest = file.text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string line(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (const std::size_t hash = line.find('#'); hash != std::string::npos) {
      if (hash > 0 && line[hash - 1] == '\\') {
        line.erase(hash - 1, 1);
      } else {
        line.resize(hash);
      }
    }
    const std::string_view directive_and_value = trimmed(line);
    const std::size_t blank = directive_and_value.find_first_of(kBlanks);
    if (blank == std::string_view::npos ||
        !equalsIgnoringCase(directive_and_value.substr(0, blank), "ServerName")) {
      continue; // another directive, or a ServerName without a value, which the client skips
    }
    server_name = std::string(trimmed(directive_and_value.substr(blank)));
  }
  return server_name;
}

// A server as the client takes it apart: a path that starts with "/" is a socket, whole;
// otherwise a "/version=..." suffix goes, then a ":port" whose first character is a digit (so
// an unbracketed IPv6 address loses its last group to the port, as it does in lpr), then the
// brackets of an IPv6 address. Port 0 is the default port.
SchedulerAddress splitServer(std::string server, const std::string& default_port) {
  if (server.starts_with('/')) {
    return {server, {}, {}};
  }
  if (const auto slash = server.rfind('/'); slash != std::string::npos) {
    server.resize(slash);
  }
  std::string port = default_port;
  const auto colon = server.rfind(':');
  if (colon != std::string::npos && colon + 1 < server.size() &&
      server.find(']', colon) == std::string::npos &&
      std::isdigit(static_cast<unsigned char>(server[colon + 1])) != 0) {
    const char* digits = server.data() + colon + 1;
    const char* digits_end = digits;
    while (digits_end != server.data() + server.size() &&
           std::isdigit(static_cast<unsigned char>(*digits_end)) != 0) {
      ++digits_end;
    }
    unsigned long value = 0;
    const auto [last, ec] = std::from_chars(digits, digits_end, value);
    if (ec != std::errc() || value > 65535) {
      port = std::string(digits, digits_end); // no such port: nothing is reached
    } else if (value != 0) {
      port = std::to_string(value);
    }
    server.resize(colon);
  }
  if (server.size() >= 2 && server.front() == '[' && server.back() == ']') {
    server = server.substr(1, server.size() - 2);
  }
  return {{}, server, port};
}

// One connect with a limit; the first of the two to finish decides.
class Probe : public std::enable_shared_from_this<Probe> {
public:
  Probe(asio::io_context& io, std::function<void(bool)> done)
      : io_(io), timer_(io), local_(io), tcp_(io), resolver_(io), done_(std::move(done)) {}

  void start(const SchedulerAddress& address, std::chrono::milliseconds limit) {
    timer_.expires_after(limit);
    timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec) {
        self->finish(false);
      }
    });
    if (!address.socket_path.empty()) {
      // lpr cuts a longer path short and reaches nothing there; Asio would throw.
      if (address.socket_path.size() >= sizeof(sockaddr_un::sun_path)) {
        finish(false);
        return;
      }
      local_.async_connect(
          asio::local::stream_protocol::endpoint(address.socket_path),
          [self = shared_from_this()](const error_code& ec) { self->finish(!ec); });
      return;
    }
    resolver_.async_resolve(
        address.host, address.port,
        [self = shared_from_this()](const error_code& ec,
                                    const asio::ip::tcp::resolver::results_type& results) {
          if (ec) {
            self->finish(false);
            return;
          }
          asio::async_connect(self->tcp_, results,
                              [self](const error_code& connect_ec, const asio::ip::tcp::endpoint&) {
                                self->finish(!connect_ec);
                              });
        });
  }

private:
  void finish(bool answers) {
    if (!done_) {
      return;
    }
    timer_.cancel();
    resolver_.cancel();
    error_code ignored;
    local_.close(ignored);
    tcp_.close(ignored);
    asio::post(io_, [done = std::move(done_), answers] { done(answers); });
    done_ = nullptr;
  }

  asio::io_context& io_;
  asio::steady_timer timer_;
  asio::local::stream_protocol::socket local_;
  asio::ip::tcp::socket tcp_;
  asio::ip::tcp::resolver resolver_;
  std::function<void(bool)> done_;
};

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

} // namespace

SchedulerLookup SchedulerLookup::fromEnvironment() {
  SchedulerLookup lookup;
  lookup.cups_server = environment("CUPS_SERVER");
  lookup.home = environment("HOME");
  if (std::string root = environment("CUPS_SERVERROOT"); !root.empty()) {
    lookup.server_root = std::move(root);
  }
  // The client takes IPP_PORT when it is a number above 0, as atoi reads it.
  const std::string ipp_port = environment("IPP_PORT");
  if (const int port = std::atoi(ipp_port.c_str()); port > 0) {
    lookup.default_port = std::to_string(port);
  }
  return lookup;
}

std::string SchedulerAddress::text() const {
  if (!socket_path.empty()) {
    return socket_path;
  }
  if (host.find(':') != std::string::npos) {
    return "[" + host + "]:" + port;
  }
  return host + ":" + port;
}

SchedulerAddress schedulerAddress(const SchedulerLookup& lookup) {
  if (!lookup.cups_server.empty()) {
    return splitServer(lookup.cups_server, lookup.default_port);
  }
  // The user's file is read after the system's, so its ServerName wins.
  std::optional<std::string> server_name;
  if (!lookup.home.empty()) {
    server_name = serverNameIn(lookup.home + "/.cups/client.conf");
  }
  if (!server_name) {
    server_name = serverNameIn(lookup.server_root + "/client.conf");
  }
  if (server_name) {
    return splitServer(*server_name, lookup.default_port);
  }
  // The client's own default: the local socket when it is there (it checks, it does not connect).
  if (::access(lookup.default_socket.c_str(), R_OK) == 0) {
    return {lookup.default_socket, {}, {}};
  }
  return {{}, "localhost", lookup.default_port};
}

void probeSchedulerAt(asio::io_context& io, const SchedulerAddress& address,
                      std::chrono::milliseconds limit, std::function<void(bool answers)> done) {
  std::make_shared<Probe>(io, std::move(done))->start(address, limit);
}

void probeScheduler(asio::io_context& io, std::chrono::milliseconds limit,
                    std::function<void(bool answers)> done) {
  probeSchedulerAt(io, schedulerAddress(SchedulerLookup::fromEnvironment()), limit,
                   std::move(done));
}
