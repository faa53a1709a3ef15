// Raw TCP delivery to network printers: one connection per job, every byte written, our side of
// the connection ended, and the printer's end awaited. That the kernel took our bytes says
// nothing of the printer: one that loses power part way, or is switched off with our connection
// still waiting in its queue, resets the connection, and the job must then be kept. A printer
// that took the job ends the connection in order, as the print system's own raw-socket backend
// expects. What the printer sends meanwhile is read and thrown away.
//
// The connect and the writes are plain non-blocking system calls on a socket the loop's reactor
// watches from its creation. On loopback and a near LAN the connection is up by the time
// connect() returns and a job fits the socket's buffer, so a job costs socket, connect, send and
// shutdown, then the reactor's read and wait for the printer's end, and close. A printer that is
// slow to answer or to read brings in the reactor earlier. A time limit bounds every wait; the
// loop's one timer serves the limits of every delivery (deadline_sweep.hpp).
#include "print/network_printer.hpp"

#include "print/deadline_sweep.hpp"
#include "print/jobs_in_hand.hpp"
#include "shell/app_log.hpp"
#include "shell/console.hpp"
#include "shell/file_io.hpp"
#include "shell/host_port.hpp"
#include "shell/print_and_log.hpp"

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <linux/sockios.h>
#include <optional>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// What a printer says back while we wait for its end is thrown away through a scratch buffer of
// this size; at most kReadBackTurn bytes a turn of the loop, so that a printer that talks without
// end cannot hold up the link's other work. The confirm limit bounds the whole wait.
constexpr std::size_t kReadBackChunk = 4096;
constexpr std::size_t kReadBackTurn = std::size_t{64} * 1024;

// TCP as a printer's connection needs it, made so by the one socket() call: non-blocking for the
// loop and closed on exec (Asio still sets its own non-blocking flag with an ioctl at the first
// wait). The reactor watches a socket it opened itself from the start, and its close needs no
// call to stop watching it (nearly every job waits for the printer's end).
class PrinterTcp {
public:
  using endpoint = tcp::endpoint;
  explicit PrinterTcp(const tcp& version) : family_(version.family()) {}
  int family() const { return family_; }
  static int type() { return SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC; }
  static int protocol() { return IPPROTO_TCP; }

private:
  int family_;
};
using PrinterSocket = asio::basic_stream_socket<PrinterTcp>;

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

// Where a delivery is. Each phase but the last has its own time limit.
enum class Phase {
  starting,
  resolving,  // the system looks the printer's name up
  connecting, // the printer has not taken the connection yet
  writing,    // the job's bytes go out
  confirming, // all written and our side ended: waiting for the printer to end its side
  over,
};

std::string_view phaseText(Phase phase) {
  switch (phase) {
  case Phase::starting:
    return "starting";
  case Phase::resolving:
    return "looking the printer up";
  case Phase::connecting:
    return "connecting";
  case Phase::writing:
    return "writing";
  case Phase::confirming:
    return "waiting for the printer to end the connection";
  case Phase::over:
    return "over";
  }
  return "over";
}

class DeliveryOp final : public std::enable_shared_from_this<DeliveryOp>, public JobsInHand::Job {
public:
  DeliveryOp(asio::io_context& io, std::string socket_text, std::string_view data,
             const NetworkPrinterLimits& limits, std::function<void(const NetworkDelivery&)> done,
             JobsInHand* in_hand)
      : io_(io), socket_text_(std::move(socket_text)), data_(data), limits_(limits),
        done_(std::move(done)), in_hand_(in_hand) {}

  ~DeliveryOp() { closeConnection(); }
  DeliveryOp(const DeliveryOp&) = delete;
  DeliveryOp& operator=(const DeliveryOp&) = delete;

  void start() {
    if (in_hand_ != nullptr) {
      in_hand_->enter(*this);
      stop_cut_at_ = in_hand_->cutAt();
      if (stop_cut_at_) {
        finish(NetworkDelivery::Outcome::cut_at_stop, "the agent is stopping");
        return;
      }
    }
    const auto address = splitSocket(socket_text_);
    if (!address) {
      finish(NetworkDelivery::Outcome::bad_address, "not a host:port address");
      return;
    }
    connect_deadline_ = Clock::now() + limits_.connect;
    // An address as printers are usually given: no lookup. Only a host with a colon can be an
    // IPv6 address.
    error_code ec;
    const asio::ip::address literal =
        address->host.find(':') == std::string::npos
            ? asio::ip::address(asio::ip::make_address_v4(address->host, ec))
            : asio::ip::address(asio::ip::make_address_v6(address->host, ec));
    char* end = nullptr;
    const unsigned long port = std::strtoul(address->port.c_str(), &end, 10);
    if (!ec && *end == '\0' && port <= 65535) {
      literal_endpoint_ = tcp::endpoint(literal, static_cast<unsigned short>(port));
      endpoint_count_ = 1;
      connectNext();
      return;
    }
    // A name (or a service name for the port): the system resolves it.
    resolver_.emplace(io_);
    phase_ = Phase::resolving;
    armTimer(connect_deadline_);
    resolver_->async_resolve(address->host, address->port,
                             [self = shared_from_this()](const error_code& resolve_ec,
                                                         const tcp::resolver::results_type& found) {
                               self->onResolved(resolve_ec, found);
                             });
  }

private:
  void onResolved(const error_code& ec, const tcp::resolver::results_type& found) {
    if (phase_ == Phase::over) {
      return; // the lookup outlived the connect's time limit, or the stop
    }
    if (ec) {
      finish(NetworkDelivery::Outcome::unreachable, "cannot resolve: " + ec.message());
      return;
    }
    for (const auto& entry : found) {
      resolved_.push_back(entry.endpoint());
    }
    endpoint_count_ = resolved_.size();
    connectNext();
  }

  // Tries each address in turn until one takes the connection.
  void connectNext() {
    phase_ = Phase::connecting;
    while (next_endpoint_ < endpoint_count_) {
      const tcp::endpoint& endpoint =
          resolved_.empty() ? literal_endpoint_ : resolved_[next_endpoint_];
      ++next_endpoint_;
      closeConnection();
      if (!socket_) {
        socket_.emplace(io_);
      }
      error_code open_ec;
      socket_->open(PrinterTcp(endpoint.protocol()), open_ec);
      if (open_ec) {
        last_error_ = open_ec.value();
        continue;
      }
      fd_ = socket_->native_handle();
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

  void waitForConnect() { whenReady(PrinterSocket::wait_write, &DeliveryOp::onConnectReady); }

  void onConnectReady() {
    if (phase_ == Phase::over) {
      return;
    }
    if (timed_out_) {
      finish(cut_by_stop_ ? NetworkDelivery::Outcome::cut_at_stop
                          : NetworkDelivery::Outcome::unreachable,
             "connect timed out");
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
    phase_ = Phase::writing;
    cancelTimer();
    setPhaseDeadline(Clock::now() + limits_.write);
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
        // The printer reads slower than we write: wait for room, within the write's limit.
        whenReady(PrinterSocket::wait_write, &DeliveryOp::onWritable);
        return;
      }
      finish(NetworkDelivery::Outcome::write_failed,
             "write failed: " + osErrorText(sent < 0 ? errno : EPIPE));
      return;
    }
    confirm();
  }

  void onWritable() {
    if (phase_ == Phase::over) {
      return;
    }
    if (timed_out_) {
      finish(cut_by_stop_ ? NetworkDelivery::Outcome::cut_at_stop
                          : NetworkDelivery::Outcome::write_failed,
             "write timed out");
      return;
    }
    writeRest();
  }

  // Every byte is out: our side ends, and the printer ends its own once it has read them all.
  void confirm() {
    phase_ = Phase::confirming;
    if (::shutdown(fd_, SHUT_WR) != 0) {
      finish(NetworkDelivery::Outcome::write_failed, "cannot end the job: " + osErrorText(errno));
      return;
    }
    startConfirmLimit();
    awaitPrinterEnd();
  }

  // The reactor reads for us: its first read comes at once, and a printer a round trip away has
  // rarely ended by then, so a read of our own first would only cost a call.
  void awaitPrinterEnd() {
    socket_->async_receive(asio::buffer(first_words_),
                           [self = shared_from_this()](const error_code& ec, std::size_t got) {
                             self->onPrinterRead(ec, got);
                           });
  }

  // What the read found decides first, also at the limit: a reset it took is not read again.
  void onPrinterRead(const error_code& ec, std::size_t got) {
    if (phase_ == Phase::over) {
      return;
    }
    if (ec && ec != asio::error::operation_aborted) {
      read_error_ = ec.value();
      finishBroken();
      return;
    }
    if (!ec && got == 0) {
      finish(NetworkDelivery::Outcome::delivered, {}); // the printer's end
      return;
    }
    if (timed_out_) {
      atConfirmLimit(); // cancelled by the limit, or what the printer said came with it
      return;
    }
    if (ec) {
      read_error_ = ECANCELED; // nothing but the limit cancels the read
      finishBroken();
      return;
    }
    confirmTurn(); // it said something: the rest of it, then its end
  }

  enum class ReadBack { ended, broke, open, more };

  // Reads what the printer sends until it has nothing more for now; an end of the stream is its
  // orderly end, an error its reset.
  ReadBack readBack() {
    std::array<char, kReadBackChunk> scratch; // what the printer says is of no use
    std::size_t taken = 0;
    while (true) {
      const ssize_t got = ::recv(fd_, scratch.data(), scratch.size(), 0);
      if (got == 0) {
        return ReadBack::ended;
      }
      if (got > 0) {
        taken += static_cast<std::size_t>(got);
        if (taken >= kReadBackTurn) {
          return ReadBack::more;
        }
        continue;
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return ReadBack::open;
      }
      read_error_ = errno;
      return ReadBack::broke;
    }
  }

  void confirmTurn() {
    switch (readBack()) {
    case ReadBack::ended:
      finish(NetworkDelivery::Outcome::delivered, {});
      return;
    case ReadBack::broke:
      finishBroken();
      return;
    case ReadBack::open:
      awaitPrinterEnd();
      return;
    case ReadBack::more:
      // The loop's other work first; then this goes on reading.
      asio::post(io_, [self = shared_from_this()] { self->onConfirmReady(); });
      return;
    }
  }

  // The confirm limit runs from our end of the job.
  void startConfirmLimit() {
    setPhaseDeadline(Clock::now() + limits_.confirm);
    armTimer(phase_deadline_);
  }

  void onConfirmReady() {
    if (phase_ == Phase::over) {
      return;
    }
    if (!timed_out_) {
      confirmTurn();
      return;
    }
    atConfirmLimit();
  }

  void atConfirmLimit() {
    // At the limit: one last look, as the end may have come with it.
    const ReadBack last = readBack();
    if (last == ReadBack::ended) {
      finish(NetworkDelivery::Outcome::delivered, {});
      return;
    }
    if (last == ReadBack::broke) {
      finishBroken();
      return;
    }
    // The printer keeps the connection open: it has the job if it acknowledged every byte, our
    // end of the job included.
    int unacknowledged = 0;
    if (::ioctl(fd_, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0) {
      finish(NetworkDelivery::Outcome::delivered, {});
      return;
    }
    finish(cut_by_stop_ ? NetworkDelivery::Outcome::cut_at_stop
                        : NetworkDelivery::Outcome::write_failed,
           "the printer did not take the whole job in time (" + std::to_string(unacknowledged) +
               " bytes unacknowledged)");
  }

  void finishBroken() {
    finish(NetworkDelivery::Outcome::write_failed,
           "the printer broke the connection: " + osErrorText(read_error_));
  }

  // The agent stops. A printer that has not answered yet may never answer: the job is given up
  // at once, to be kept. One that is being written or confirmed goes on until `cut_at`.
  void onStop(Clock::time_point cut_at) override {
    const auto self = shared_from_this(); // alive to the end of this call, also if it ends here
    stop_cut_at_ = cut_at;
    switch (phase_) {
    case Phase::starting:
    case Phase::over:
      return;
    case Phase::resolving:
    case Phase::connecting:
      cut_by_stop_ = true;
      cancelTimer();
      onDeadline();
      return;
    case Phase::writing:
    case Phase::confirming:
      if (cut_at < phase_deadline_) {
        phase_deadline_ = cut_at;
        cut_by_stop_ = true;
        armTimer(phase_deadline_);
      }
      return;
    }
  }

  // The phase's own limit, or the stop's deadline when that comes first.
  void setPhaseDeadline(Clock::time_point own) {
    phase_deadline_ = own;
    cut_by_stop_ = false;
    if (stop_cut_at_ && *stop_cut_at_ < own) {
      phase_deadline_ = *stop_cut_at_;
      cut_by_stop_ = true;
    }
  }

  // The reactor waits until the socket is ready (its connect is over, there is room to write,
  // or the printer said something or ended), at most until the phase's deadline; then `next`
  // runs.
  void whenReady(PrinterSocket::wait_type wait, void (DeliveryOp::*next)()) {
    if (phase_ == Phase::connecting) {
      armTimer(connect_deadline_);
    } else {
      armTimer(phase_deadline_);
    }
    socket_->async_wait(
        wait, [self = shared_from_this(), next](const error_code&) { (self.get()->*next)(); });
  }

  // Arms the time limit for `deadline`, unless it is armed for it already. The loop's one
  // timer serves every delivery's limit: a job that ends in time costs no timer call.
  void armTimer(Clock::time_point deadline) {
    if (limit_.armed() && limit_.deadline() == deadline) {
      return;
    }
    limit_.arm(io_, deadline, [self = shared_from_this()] {
      if (self->phase_ != Phase::over) {
        self->onDeadline();
      }
    });
  }

  void cancelTimer() { limit_.cancel(); }

  // The phase's time is up (or the stop cut it short): the pending wait ends, and its handler
  // sees timed_out_.
  void onDeadline() {
    timed_out_ = true;
    if (phase_ == Phase::resolving) {
      // The system's lookup cannot be interrupted; the job does not wait for it.
      resolver_->cancel();
      finish(cut_by_stop_ ? NetworkDelivery::Outcome::cut_at_stop
                          : NetworkDelivery::Outcome::unreachable,
             "name lookup timed out");
      return;
    }
    if (socket_ && socket_->is_open()) {
      error_code ignored;
      socket_->cancel(ignored);
    }
  }

  // Closes the job's connection; true when it closed cleanly.
  bool closeConnection() {
    fd_ = -1;
    if (!socket_ || !socket_->is_open()) {
      return true;
    }
    error_code ec;
    socket_->close(ec);
    return !ec || ec.value() == EINTR;
  }

  void finish(NetworkDelivery::Outcome outcome, std::string error) {
    if (phase_ == Phase::over) {
      return;
    }
    const Phase ended_in = phase_;
    phase_ = Phase::over;
    cancelTimer();
    NetworkDelivery delivery;
    delivery.outcome = outcome;
    delivery.error = std::move(error);
    if (outcome == NetworkDelivery::Outcome::cut_at_stop) {
      delivery.error = "cut at the agent's stop while " + std::string(phaseText(ended_in));
    }
    // One connection per job: closed right after it.
    delivery.close_failed = !closeConnection();
    auto done = std::move(done_);
    done(delivery);
    // Only now, once the caller has kept the job if it must, is it no longer in hand.
    leave();
  }

  asio::io_context& io_;
  std::string socket_text_;
  std::string_view data_;
  NetworkPrinterLimits limits_;
  std::function<void(const NetworkDelivery&)> done_;
  JobsInHand* in_hand_;
  DeadlineSweep::Limit limit_;          // the phase's deadline, or the stop's
  std::optional<PrinterSocket> socket_; // the job's connection; fd_ is its descriptor
  std::array<char, 64> first_words_;    // what a printer says first, thrown away
  std::optional<tcp::resolver> resolver_;
  tcp::endpoint literal_endpoint_;      // the printer's address when the job gave one
  std::vector<tcp::endpoint> resolved_; // else what its name resolved to
  std::size_t endpoint_count_ = 0;
  std::size_t next_endpoint_ = 0;
  int fd_ = -1;
  int last_error_ = 0;
  int read_error_ = 0;
  std::size_t written_ = 0;
  Phase phase_ = Phase::starting;
  bool timed_out_ = false;
  bool cut_by_stop_ = false; // the phase's deadline is the stop's
  std::optional<Clock::time_point> stop_cut_at_;
  Clock::time_point connect_deadline_;
  Clock::time_point phase_deadline_; // writing and confirming
};

} // namespace

void deliverToNetworkPrinter(asio::io_context& io, const std::string& socket, std::string_view data,
                             const NetworkPrinterLimits& limits,
                             std::function<void(const NetworkDelivery&)> done,
                             JobsInHand* in_hand) {
  std::make_shared<DeliveryOp>(io, socket, data, limits, std::move(done), in_hand)->start();
}

void reportNetworkDelivery(const std::string& socket, const NetworkDelivery& delivery) {
  switch (delivery.outcome) {
  case NetworkDelivery::Outcome::delivered:
    app_log.add("Payload sent to network device: " + socket);
    break;
  case NetworkDelivery::Outcome::bad_address:
  case NetworkDelivery::Outcome::unreachable:
    // The failure's own description is not shown: to the shop, the printer is not there.
    printLine("Error: network printer not found " + socket, Severity::error);
    app_log.add("Error: network printer not found -> " + socket);
    break;
  case NetworkDelivery::Outcome::write_failed:
    printAndLog("Error: network communication error", Severity::error);
    break;
  case NetworkDelivery::Outcome::cut_at_stop:
    break; // the printer did nothing wrong; the job is kept, and that is said
  }
  if (delivery.close_failed) {
    printLine("Error: closing connection", Severity::error);
  }
}

void sendToNetworkPrinter(asio::io_context& io, const std::string& socket, std::string_view data,
                          const NetworkPrinterLimits& limits,
                          std::function<void(const NetworkDelivery&)> done, JobsInHand* in_hand) {
  deliverToNetworkPrinter(
      io, socket, data, limits,
      [socket, done = std::move(done)](const NetworkDelivery& delivery) {
        reportNetworkDelivery(socket, delivery);
        if (done) {
          done(delivery);
        }
      },
      in_hand);
}
