// The scheduler probe: one connect to the socket the CUPS client library would use, with a time
// limit. A connect that succeeds is an answer: a scheduler that is down has no listener there.
#include "print/scheduler_probe.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <memory>

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr const char* kDefaultSocket = "/run/cups/cups.sock";
constexpr const char* kDefaultPort = "631";

struct TcpAddress {
  std::string host;
  std::string port;
};

// "host", "host:port", "[v6]" or "[v6]:port"; CUPS allows a "/version=..." suffix after it.
TcpAddress splitServer(std::string server) {
  if (const auto slash = server.find('/'); slash != std::string::npos) {
    server.resize(slash);
  }
  if (server.starts_with('[')) {
    const auto close = server.find(']');
    if (close == std::string::npos) {
      return {server, kDefaultPort};
    }
    const std::string rest = server.substr(close + 1);
    return {server.substr(1, close - 1), rest.starts_with(':') ? rest.substr(1) : kDefaultPort};
  }
  const auto colon = server.rfind(':');
  if (colon == std::string::npos || server.find(':') != colon) {
    return {server, kDefaultPort};
  }
  return {server.substr(0, colon), server.substr(colon + 1)};
}

// One connect with a limit; the first of the two to finish decides.
class Probe : public std::enable_shared_from_this<Probe> {
public:
  Probe(asio::io_context& io, std::function<void(bool)> done)
      : io_(io), timer_(io), local_(io), tcp_(io), resolver_(io), done_(std::move(done)) {}

  void start(const std::string& address, std::chrono::milliseconds limit) {
    timer_.expires_after(limit);
    timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec) {
        self->finish(false);
      }
    });
    if (address.starts_with('/')) {
      local_.async_connect(
          asio::local::stream_protocol::endpoint(address),
          [self = shared_from_this()](const error_code& ec) { self->finish(!ec); });
      return;
    }
    const TcpAddress tcp = splitServer(address);
    resolver_.async_resolve(
        tcp.host, tcp.port,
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

} // namespace

std::string schedulerAddress() {
  const char* server = std::getenv("CUPS_SERVER");
  if (server != nullptr && *server != '\0') {
    return server;
  }
  return kDefaultSocket;
}

void probeScheduler(asio::io_context& io, std::chrono::milliseconds limit,
                    std::function<void(bool answers)> done) {
  std::make_shared<Probe>(io, std::move(done))->start(schedulerAddress(), limit);
}
