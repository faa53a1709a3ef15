// Raw TCP delivery to network printers: one connection per job, every byte written, then closed.
// Nothing is read back; printers speaking the raw protocol send nothing we need.
//
// The connect and the writes are plain non-blocking system calls. On loopback and a near LAN
// the connection is up by the time connect() returns, and a job fits the socket's buffer, so a
// job costs socket, connect, send and close and nothing else. Only a printer that is slow to
// answer or to read brings in the io_context's reactor and a timer.
#include "print/network_printer.hpp"

#include "shell/app_log.hpp"
#include "shell/console.hpp"
#include "shell/file_io.hpp"
#include "shell/host_port.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

struct PrinterAddress {
  std::string host;
  std::string port;
};

// host:port; an IPv6 host needs its brackets ("[::1]:9100"), as the system's own dialers require.
std::optional<PrinterAddress> splitSocket(const std::string& socket) {
  const HostPort split = splitHostPort(socket);
  if (!split.ok() || split.port.empty() ||
      (!split.bracketed && split.host.find_first_of("[]") != std::string_view::npos)) {
    return std::nullopt;
  }
  return PrinterAddress{std::string(split.host), std::string(split.port)};
}

class DeliveryOp : public std::enable_shared_from_this<DeliveryOp> {
public:
  DeliveryOp(asio::io_context& io, std::string socket_text, std::string_view data,
             const NetworkPrinterLimits& limits, std::function<void(const NetworkDelivery&)> done)
      : io_(io), socket_text_(std::move(socket_text)), data_(data), limits_(limits),
        done_(std::move(done)), timer_(io), reactor_socket_(io) {}

  ~DeliveryOp() { closeConnection(); }
  DeliveryOp(const DeliveryOp&) = delete;
  DeliveryOp& operator=(const DeliveryOp&) = delete;

  void start() {
    const auto address = splitSocket(socket_text_);
    if (!address) {
      finish(NetworkDelivery::Outcome::bad_address, "not a host:port address");
      return;
    }
    connect_deadline_ = Clock::now() + limits_.connect;
    error_code ec;
    const auto literal = asio::ip::make_address(address->host, ec);
    char* end = nullptr;
    const unsigned long port = std::strtoul(address->port.c_str(), &end, 10);
    if (!ec && *end == '\0' && port <= 65535) {
      endpoints_.emplace_back(literal, static_cast<unsigned short>(port));
      connectNext();
      return;
    }
    // A name (or a service name for the port): the system resolves it.
    resolver_.emplace(io_);
    resolving_ = true;
    armTimer(connect_deadline_);
    resolver_->async_resolve(address->host, address->port,
                             [self = shared_from_this()](const error_code& resolve_ec,
                                                         const tcp::resolver::results_type& found) {
                               self->onResolved(resolve_ec, found);
                             });
  }

private:
  void onResolved(const error_code& ec, const tcp::resolver::results_type& found) {
    resolving_ = false;
    if (finished_) {
      return; // the lookup outlived the connect's time limit
    }
    if (ec) {
      finish(NetworkDelivery::Outcome::unreachable, "cannot resolve: " + ec.message());
      return;
    }
    for (const auto& entry : found) {
      endpoints_.push_back(entry.endpoint());
    }
    connectNext();
  }

  // Tries each address in turn until one takes the connection.
  void connectNext() {
    while (next_endpoint_ < endpoints_.size()) {
      const tcp::endpoint& endpoint = endpoints_[next_endpoint_++];
      closeConnection();
      protocol_ = endpoint.protocol();
      fd_ = ::socket(protocol_.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd_ < 0) {
        last_error_ = errno;
        continue;
      }
      if (::connect(fd_, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) {
        connected();
        return;
      }
      if (errno != EINPROGRESS) {
        last_error_ = errno;
        continue;
      }
      // The first send says whether the connection is up yet: it fails with EAGAIN while the
      // handshake is still under way, and with the connect's error when it failed.
      const ssize_t sent = sendSome();
      if (sent >= 0) {
        written_ = static_cast<std::size_t>(sent);
        connected();
        return;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        waitForConnect();
        return;
      }
      last_error_ = errno;
    }
    finish(NetworkDelivery::Outcome::unreachable,
           "cannot connect: " + (last_error_ != 0 ? osErrorText(last_error_) : "no address"));
  }

  void waitForConnect() { whenWritable(connect_deadline_, &DeliveryOp::onConnectReady); }

  void onConnectReady() {
    if (timed_out_) {
      finish(NetworkDelivery::Outcome::unreachable, "connect timed out");
      return;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      error = errno;
    }
    if (error != 0) {
      last_error_ = error;
      connectNext();
      return;
    }
    connected();
  }

  void connected() {
    connected_once_ = true;
    timer_.cancel();
    write_deadline_ = Clock::now() + limits_.write;
    writeRest();
  }

  ssize_t sendSome() {
    ssize_t sent = 0;
    do {
      // MSG_NOSIGNAL: a printer that resets the connection fails the job, not the agent.
      sent = ::send(fd_, data_.data() + written_, data_.size() - written_, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
  }

  void writeRest() {
    while (written_ < data_.size()) {
      const ssize_t sent = sendSome();
      if (sent > 0) {
        written_ += static_cast<std::size_t>(sent);
        continue;
      }
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        waitForWritable();
        return;
      }
      finish(NetworkDelivery::Outcome::write_failed,
             "write failed: " + osErrorText(sent < 0 ? errno : EPIPE));
      return;
    }
    finish(NetworkDelivery::Outcome::delivered, {});
  }

  // The printer reads slower than we write: wait for room, within the write's time limit.
  void waitForWritable() { whenWritable(write_deadline_, &DeliveryOp::onWritable); }

  void onWritable() {
    if (timed_out_) {
      finish(NetworkDelivery::Outcome::write_failed, "write timed out");
      return;
    }
    writeRest();
  }

  // The reactor waits until the socket takes more (its connect is over, or there is room to
  // write), at most until `deadline`; then `next` runs.
  void whenWritable(Clock::time_point deadline, void (DeliveryOp::*next)()) {
    if (!watchSocket()) {
      return;
    }
    armTimer(deadline);
    reactor_socket_.async_wait(
        tcp::socket::wait_write,
        [self = shared_from_this(), next](const error_code&) { (self.get()->*next)(); });
  }

  // Hands the descriptor to the reactor, once, for the waits above.
  bool watchSocket() {
    if (reactor_socket_.is_open()) {
      return true;
    }
    error_code ec;
    reactor_socket_.assign(protocol_, fd_, ec);
    if (ec) {
      finish(connected_once_ ? NetworkDelivery::Outcome::write_failed
                             : NetworkDelivery::Outcome::unreachable,
             "cannot wait for the printer: " + ec.message());
      return false;
    }
    return true;
  }

  void armTimer(Clock::time_point deadline) {
    timer_.expires_at(deadline);
    timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (ec || self->finished_) {
        return;
      }
      self->timed_out_ = true;
      if (self->resolving_) {
        // The system's lookup cannot be interrupted; the job does not wait for it.
        self->resolver_->cancel();
        self->finish(NetworkDelivery::Outcome::unreachable, "name lookup timed out");
        return;
      }
      // Ends the pending wait; its handler sees timed_out_.
      error_code ignored;
      self->reactor_socket_.cancel(ignored);
    });
  }

  // Closes the job's connection; true when it closed cleanly.
  bool closeConnection() {
    if (reactor_socket_.is_open()) {
      error_code ec;
      reactor_socket_.close(ec);
      fd_ = -1;
      return !ec;
    }
    if (fd_ < 0) {
      return true;
    }
    const int result = ::close(std::exchange(fd_, -1));
    return result == 0 || errno == EINTR;
  }

  void finish(NetworkDelivery::Outcome outcome, std::string error) {
    if (finished_) {
      return;
    }
    finished_ = true;
    timer_.cancel();
    NetworkDelivery delivery;
    delivery.outcome = outcome;
    delivery.error = std::move(error);
    // One connection per job: closed right after its data.
    delivery.close_failed = !closeConnection();
    auto done = std::move(done_);
    done(delivery);
  }

  asio::io_context& io_;
  std::string socket_text_;
  std::string_view data_;
  NetworkPrinterLimits limits_;
  std::function<void(const NetworkDelivery&)> done_;
  asio::steady_timer timer_;
  tcp::socket reactor_socket_; // holds fd_ once the reactor has to wait for it
  std::optional<tcp::resolver> resolver_;
  std::vector<tcp::endpoint> endpoints_;
  std::size_t next_endpoint_ = 0;
  tcp protocol_ = tcp::v4();
  int fd_ = -1;
  int last_error_ = 0;
  std::size_t written_ = 0;
  bool connected_once_ = false;
  bool resolving_ = false;
  bool timed_out_ = false;
  bool finished_ = false;
  Clock::time_point connect_deadline_;
  Clock::time_point write_deadline_;
};

} // namespace

void deliverToNetworkPrinter(asio::io_context& io, const std::string& socket, std::string_view data,
                             const NetworkPrinterLimits& limits,
                             std::function<void(const NetworkDelivery&)> done) {
  std::make_shared<DeliveryOp>(io, socket, data, limits, std::move(done))->start();
}

void reportNetworkDelivery(const std::string& socket, const NetworkDelivery& delivery) {
  switch (delivery.outcome) {
  case NetworkDelivery::Outcome::delivered:
    app_log.add("Payload sent to network device: " + socket);
    break;
  case NetworkDelivery::Outcome::bad_address:
  case NetworkDelivery::Outcome::unreachable:
    // The failure's own description is not shown: to the shop, the printer is not there.
    printLine("Error: network printer not found " + socket);
    app_log.add("Error: network printer not found -> " + socket);
    break;
  case NetworkDelivery::Outcome::write_failed:
    printLine("Error: network communication error");
    app_log.add("Error: network communication error");
    break;
  }
  if (delivery.close_failed) {
    printLine("Error: closing connection");
  }
}

void sendToNetworkPrinter(asio::io_context& io, const std::string& socket, std::string_view data,
                          const NetworkPrinterLimits& limits,
                          std::function<void(const NetworkDelivery&)> done) {
  deliverToNetworkPrinter(io, socket, data, limits,
                          [socket, done = std::move(done)](const NetworkDelivery& delivery) {
                            reportNetworkDelivery(socket, delivery);
                            if (done) {
                              done(delivery);
                            }
                          });
}
