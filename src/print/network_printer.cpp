// Raw TCP delivery to network printers: one connection per job, every byte written, then closed.
// Nothing is read back; printers speaking the raw protocol send nothing we need.
#include "print/network_printer.hpp"

#include "shell/app_log.hpp"
#include "shell/console.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <optional>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

struct HostPort {
  std::string host;
  std::string port;
};

// host:port split at the last colon; an IPv6 host needs its brackets ("[::1]:9100"), as the
// system's own dialers require. No port means the printer cannot be reached.
std::optional<HostPort> splitSocket(const std::string& socket) {
  const auto colon = socket.rfind(':');
  if (colon == std::string::npos) {
    return std::nullopt;
  }
  std::string host = socket.substr(0, colon);
  std::string port = socket.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of(":[]") != std::string::npos) {
    return std::nullopt;
  }
  if (port.empty()) {
    return std::nullopt;
  }
  return HostPort{std::move(host), std::move(port)};
}

// Runs the pending operation on `io` for at most `limit`. A printer that never answers or stops
// reading would otherwise hold the link for ever: past the limit the socket is closed, which
// ends the operation with operation_aborted.
void runWithLimit(asio::io_context& io, tcp::socket& socket, std::chrono::milliseconds limit) {
  io.restart();
  io.run_for(limit);
  if (!io.stopped()) {
    boost::system::error_code ignored;
    socket.close(ignored);
    io.run();
  }
}

bool connectTo(asio::io_context& io, tcp::socket& socket, const std::string& socket_text,
               std::chrono::milliseconds limit) {
  const auto address = splitSocket(socket_text);
  if (!address) {
    return false;
  }
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  const auto endpoints = resolver.resolve(address->host, address->port, ec);
  if (ec) {
    return false;
  }
  ec = asio::error::would_block;
  asio::async_connect(
      socket, endpoints,
      [&](const boost::system::error_code& result, const tcp::endpoint&) { ec = result; });
  runWithLimit(io, socket, limit);
  return !ec && socket.is_open();
}

// Asio sends with MSG_NOSIGNAL, so a printer that resets the connection gives an error here
// instead of SIGPIPE.
bool writeAll(asio::io_context& io, tcp::socket& socket, std::string_view data,
              std::chrono::milliseconds limit) {
  boost::system::error_code ec = asio::error::would_block;
  asio::async_write(socket, asio::buffer(data.data(), data.size()),
                    [&](const boost::system::error_code& result, std::size_t) { ec = result; });
  runWithLimit(io, socket, limit);
  return !ec;
}

} // namespace

void sendToNetworkPrinter(const std::string& socket, std::string_view data,
                          const NetworkPrinterLimits& limits) {
  // One io_context per link thread, reused job after job: a fresh one per job (an epoll
  // instance, an eventfd and a timerfd, made and closed again) cost more than the job's own
  // connect and write on a local network. Every job runs its io_context until it is idle.
  thread_local asio::io_context io;
  tcp::socket connection(io);

  // Reach the printer; a failure of any kind means it is not there.
  if (!connectTo(io, connection, socket, limits.connect)) {
    printLine("Error: network printer not found " + socket);
    app_log.add("Error: network printer not found -> " + socket);
    return;
  }

  // Hand over the job's bytes as they are.
  const bool written = writeAll(io, connection, data, limits.write);
  if (!written) {
    printLine("Error: network communication error");
    app_log.add("Error: network communication error");
  } else {
    app_log.add("Payload sent to network device: " + socket);
  }

  // One connection per job: close it right after the data.
  boost::system::error_code ec;
  if (connection.is_open()) {
    connection.close(ec);
  }
  if (ec) {
    printLine("Error: closing connection");
  }
}
