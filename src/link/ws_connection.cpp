// One WebSocket connection to the relay over Asio TCP or TLS, on the link's io_context. The
// open is a chain of asynchronous steps under one deadline; the open connection reads, writes
// and closes without a thread of its own.
#include "link/ws_connection.hpp"

#include "link/http_proxy.hpp"
#include "link/ws_frame.hpp"
#include "link/ws_handshake.hpp"
#include "shell/ip_literal.hpp"

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <optional>
#include <random>
#include <sys/socket.h>
#include <vector>

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

// Longest handshake answer head we accept; a real one is a few hundred bytes.
constexpr std::size_t kMaxAnswerHead = 16 * 1024;
// How much one socket read asks for: a whole message of the relay's largest in one go.
constexpr std::size_t kReadChunk = 64 * 1024;

std::array<std::uint8_t, 4> freshMask() {
  std::array<std::uint8_t, 4> mask{};
  if (RAND_bytes(mask.data(), static_cast<int>(mask.size())) != 1) {
    // The mask only keeps proxies from being confused; a weak one is no security risk.
    std::random_device device;
    for (auto& byte : mask) {
      byte = static_cast<std::uint8_t>(device());
    }
  }
  return mask;
}

void setKeepAlive(tcp::socket& socket, const WsSettings& settings) {
  const int fd = socket.native_handle();
  const int on = 1;
  const int idle = static_cast<int>(settings.keepalive_idle.count());
  const int interval = static_cast<int>(settings.keepalive_interval.count());
  const int count = settings.keepalive_count;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// "30 s", or "300 ms" for limits that tests shorten.
std::string describeLimit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) {
    return std::to_string(limit.count() / 1000) + " s";
  }
  return std::to_string(limit.count()) + " ms";
}

// TCP, or TLS over TCP; ws:// uses the stream's lower layer only. The TLS context is made per
// connection, so the trust store is read as it is at each open.
struct Transport {
  explicit Transport(asio::io_context& io) : stream(io, tls_context) {}
  ssl::context tls_context{ssl::context::tls_client};
  ssl::stream<tcp::socket> stream;
  bool secure = false;

  tcp::socket& socket() { return stream.next_layer(); }

  template <class Handler> void asyncReadSome(asio::mutable_buffer buffer, Handler&& handler) {
    if (secure) {
      stream.async_read_some(buffer, std::forward<Handler>(handler));
    } else {
      socket().async_read_some(buffer, std::forward<Handler>(handler));
    }
  }

  template <class Handler> void asyncWrite(asio::const_buffer buffer, Handler&& handler) {
    if (secure) {
      asio::async_write(stream, buffer, std::forward<Handler>(handler));
    } else {
      asio::async_write(socket(), buffer, std::forward<Handler>(handler));
    }
  }

  void drop() {
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }
};

} // namespace

// --- The open connection ------------------------------------------------------------------------

struct WsConnection::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, std::shared_ptr<Transport> transport_in, const WsSettings& settings_in,
       std::string subprotocol_in, std::string_view early_bytes)
      : transport(std::move(transport_in)), settings(settings_in),
        subprotocol(std::move(subprotocol_in)), decoder(settings_in.max_message_bytes),
        close_timer(io) {
    // Bytes that came with the upgrade answer already belong to the WebSocket stream.
    decoder.feed(early_bytes);
  }

  enum class State {
    open,
    closing, // our close is out; waiting for the relay's
    dying,   // our last frame (an echo, 1002 or 1009) is being written; then the drop
    dead,
  };

  struct Outgoing {
    std::string bytes;
    std::function<void(std::string)> done; // called with an error text, empty when written
  };

  // The relay's bytes are read ahead while the link is busy printing, so that its pings are
  // answered; no more than this waits unread, so a relay cannot fill our memory.
  std::size_t readAheadLimit() const { return settings.max_message_bytes + 16 * 1024; }

  std::size_t waitingBytes() const { return decoder.buffered() + queued_bytes; }

  bool wantsInput() const {
    return (state == State::open && (read_handler || waitingBytes() < readAheadLimit())) ||
           state == State::closing;
  }

  // Called after every step that may change what we want from the socket. `inside_read` says
  // whether the caller is read() itself, whose handler must not run inside the call.
  void pump(bool inside_read) {
    processEvents(!inside_read);
    deliverRead(inside_read);
    startRead();
  }

  void startRead() {
    if (socket_reading || !wantsInput()) {
      return;
    }
    socket_reading = true;
    char* space = decoder.prepare(kReadChunk);
    transport->asyncReadSome(asio::buffer(space, kReadChunk),
                             [self = shared_from_this()](const error_code& ec, std::size_t size) {
                               self->onRead(ec, size);
                             });
  }

  void onRead(const error_code& ec, std::size_t size) {
    socket_reading = false;
    if (state == State::dead) {
      return;
    }
    if (ec) {
      connectionBroke(ec);
      return;
    }
    decoder.commit(size);
    // Straight from the socket to the reader: no hand-off in between.
    pump(false);
  }

  // With `direct`, a message that a reader waits for goes to it where it lies in the decoder's
  // buffer: a print job is not copied on its way. Otherwise it waits in `messages`.
  void processEvents(bool direct) {
    while (state == State::open || state == State::closing) {
      std::optional<WsEvent> event = decoder.next();
      if (!event) {
        return;
      }
      switch (event->kind) {
      case WsEvent::Kind::message:
        if (state != State::open) {
          break; // our close is out: what the relay still sends is not read
        }
        if (direct && read_handler && messages.empty()) {
          ReadResult result;
          result.ok = true;
          result.message = event->message;
          auto handler = std::move(read_handler);
          read_handler = nullptr;
          handler(std::move(result));
          // The handler may have read on already; the decoder is where it left it.
          direct = false;
          break;
        }
        queued_bytes += event->message.size();
        messages.emplace_back(event->message);
        break;
      case WsEvent::Kind::ping:
        if (state == State::open) {
          queueFrame(WsOpcode::pong, event->payload, nullptr);
        }
        break;
      case WsEvent::Kind::close:
        relayClosed(event->close_code, event->payload);
        return;
      case WsEvent::Kind::fail:
        protocolFailure(static_cast<std::uint16_t>(event->close_code), event->payload);
        return;
      }
    }
  }

  // Hands the waiting reader its message, or the connection's end once every message that came
  // before it has been read; later (posted) when `later` is set.
  void deliverRead(bool later) {
    if (!read_handler) {
      return;
    }
    std::string message;
    ReadResult result;
    if (!messages.empty()) {
      message = std::move(messages.front());
      messages.pop_front();
      queued_bytes -= message.size();
      result.ok = true;
    } else if (state == State::dead) {
      result = final_result;
    } else {
      return;
    }
    auto handler = std::move(read_handler);
    read_handler = nullptr;
    if (!later) {
      result.message = message;
      handler(std::move(result));
      return;
    }
    asio::post(close_timer.get_executor(),
               [handler = std::move(handler), result = std::move(result),
                message = std::move(message)]() mutable {
                 result.message = message;
                 handler(std::move(result));
               });
  }

  void relayClosed(int code, const std::string& reason) {
    final_result = ReadResult{};
    final_result.close_code = code;
    final_result.error = "the relay closed the connection with " + std::to_string(code) +
                         (reason.empty() ? std::string() : " (" + reason + ")");
    if (state == State::closing) {
      drop(); // the answer to our close: the exchange is complete
      return;
    }
    // Echo the relay's close as it came, an empty one with an empty one, then drop the TCP.
    queueFrame(WsOpcode::close, code == kCloseNoStatus ? std::string() : closePayload(code, reason),
               nullptr);
    dieAfterWrites();
  }

  void protocolFailure(std::uint16_t code, const std::string& reason) {
    final_result = ReadResult{};
    final_result.error = reason;
    if (state == State::closing) {
      drop(); // our close is already out; nothing more to say
      return;
    }
    queueFrame(WsOpcode::close, closePayload(code, reason), nullptr);
    dieAfterWrites();
  }

  void connectionBroke(const error_code& ec) {
    if (state == State::dying) {
      drop(); // the result is already decided
      return;
    }
    final_result = ReadResult{};
    if (state == State::closing) {
      final_result.error = "the connection ended before the relay answered the close";
    } else {
      final_result.connection_lost = true;
      final_result.error = "connection lost: " + ec.message();
    }
    drop();
  }

  void dieAfterWrites() {
    state = State::dying;
    if (!writing && outgoing.empty()) {
      drop();
    }
  }

  void queueFrame(WsOpcode opcode, std::string_view payload,
                  std::function<void(std::string)> done) {
    outgoing.push_back({encodeClientFrame(opcode, payload, freshMask()), std::move(done)});
    pumpWrites();
  }

  void pumpWrites() {
    if (writing || outgoing.empty() || state == State::dead) {
      return;
    }
    writing = true;
    const std::string& bytes = outgoing.front().bytes;
    transport->asyncWrite(
        asio::buffer(bytes),
        [self = shared_from_this()](const error_code& ec, std::size_t) { self->onWritten(ec); });
  }

  void onWritten(const error_code& ec) {
    writing = false;
    Outgoing written = std::move(outgoing.front());
    outgoing.pop_front();
    if (state == State::dead) {
      if (written.done) {
        written.done("connection closed");
      }
      return;
    }
    if (ec) {
      if (written.done) {
        written.done("write failed: " + ec.message());
      }
      connectionBroke(ec);
      return;
    }
    if (written.done) {
      written.done({});
    }
    if (outgoing.empty() && state == State::dying) {
      drop();
      return;
    }
    pumpWrites();
  }

  // Drops the TCP connection and answers everyone who waits.
  void drop() {
    state = State::dead;
    close_timer.cancel();
    transport->drop();
    deliverRead(true); // drop() may come from a call of ours, even a destructor
    auto waiters = std::move(close_waiters);
    close_waiters.clear();
    for (auto& waiter : waiters) {
      waiter();
    }
    // The write in flight, if any, completes with an error and reports itself.
    for (std::size_t k = writing ? 1 : 0; k < outgoing.size(); ++k) {
      if (outgoing[k].done) {
        outgoing[k].done("connection closed");
      }
    }
    outgoing.erase(outgoing.begin() + (writing ? 1 : 0), outgoing.end());
  }

  void beginRead(std::function<void(ReadResult)> handler) {
    if (read_handler) {
      ReadResult busy;
      busy.error = "another read is already waiting";
      asio::post(close_timer.get_executor(),
                 [handler = std::move(handler), busy]() mutable { handler(busy); });
      return;
    }
    read_handler = std::move(handler);
    // Never inside read(): a reader that reads again from its handler does not recurse.
    pump(true);
  }

  void beginClose(std::uint16_t code, std::string_view reason, std::function<void()> done) {
    if (state == State::dead) {
      if (done) {
        asio::post(close_timer.get_executor(), std::move(done));
      }
      return;
    }
    if (done) {
      close_waiters.push_back(std::move(done));
    }
    if (state != State::open) {
      return; // a close is already under way; this one waits for it
    }
    state = State::closing;
    queueFrame(WsOpcode::close, closePayload(code, reason), nullptr);
    close_timer.expires_after(settings.close_wait);
    close_timer.async_wait([self = shared_from_this()](const error_code& ec) {
      if (ec || self->state != State::closing) {
        return;
      }
      self->final_result = ReadResult{};
      self->final_result.error = "the relay did not answer the close in time";
      self->drop();
    });
    pump(true);
  }

  std::shared_ptr<Transport> transport;
  WsSettings settings;
  std::string subprotocol;

  WsFrameDecoder decoder;
  bool socket_reading = false;
  bool writing = false;
  State state = State::open;
  std::deque<std::string> messages; // read ahead, not yet handed to the reader
  std::size_t queued_bytes = 0;
  std::deque<Outgoing> outgoing;
  std::function<void(ReadResult)> read_handler;
  std::vector<std::function<void()>> close_waiters;
  asio::steady_timer close_timer;
  ReadResult final_result; // what every read gets once the connection is over
};

WsConnection::WsConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsConnection::~WsConnection() {
  if (impl_->state != Impl::State::dead) {
    impl_->final_result = ReadResult{};
    impl_->final_result.error = "connection released";
    impl_->drop();
  }
}

void WsConnection::read(std::function<void(ReadResult)> handler) {
  impl_->beginRead(std::move(handler));
}

void WsConnection::writeText(std::string_view message, std::function<void(std::string)> handler) {
  if (impl_->state != Impl::State::open) {
    if (handler) {
      asio::post(impl_->close_timer.get_executor(),
                 [handler = std::move(handler)] { handler("the connection is closed"); });
    }
    return;
  }
  impl_->queueFrame(WsOpcode::text, message, std::move(handler));
}

void WsConnection::close(std::uint16_t code, std::string_view reason,
                         std::function<void()> handler) {
  impl_->beginClose(code, reason, std::move(handler));
}

std::string WsConnection::subprotocol() const {
  return impl_->subprotocol;
}

// --- The open -----------------------------------------------------------------------------------

namespace {

class WsOpeningImpl : public WsConnection::Opening,
                      public std::enable_shared_from_this<WsOpeningImpl> {
public:
  WsOpeningImpl(asio::io_context& io_in, std::string_view offered_in, const WsSettings& settings_in,
                WsConnection::OpenHandler handler_in)
      : io(io_in), offered(offered_in), settings(settings_in), handler(std::move(handler_in)),
        resolver(io_in), deadline(io_in) {}

  void start(const std::string& address) {
    if (finished) {
      return; // cancelled before it began
    }
    ParsedWsUrl target = parseWsUrl(address);
    if (!target.ok()) {
      finish({nullptr, target.error, false});
      return;
    }
    deadline.expires_after(settings.open_timeout);
    deadline.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec) {
        self->abort("timed out after " + describeLimit(self->settings.open_timeout) + " " +
                    self->step);
      }
    });
    dial(target.url);
  }

  void cancel() override { abort({}); }

private:
  // Ends the open now; what is still running finds it finished and stops.
  void abort(std::string error) {
    if (finished) {
      return;
    }
    const bool cancelled = error.empty();
    resolver.cancel();
    if (transport) {
      transport->drop();
    }
    finish({nullptr, std::move(error), cancelled});
  }

  void fail(std::string error) {
    if (transport) {
      transport->drop();
    }
    finish({nullptr, std::move(error), false});
  }

  // The handler always runs later, never inside open() or cancel().
  void finish(WsConnection::OpenResult result) {
    if (finished) {
      return;
    }
    finished = true;
    deadline.cancel();
    asio::post(io, [done = std::move(handler), result = std::move(result)]() mutable {
      done(std::move(result));
    });
    handler = nullptr;
  }

  // Each step begins with a fresh connection: the first address and every redirect. Behind a
  // proxy the connection goes to the proxy, which resolves the relay's name itself.
  void dial(const WsUrl& next) {
    url = next;
    transport = std::make_shared<Transport>(io);
    transport->secure = url.secure;
    endpoints.clear();
    received.clear();
    ProxyRoute route = proxyForRelay(url, settings.environment);
    if (!route.ok()) {
      fail(route.error);
      return;
    }
    proxy = std::move(route.proxy);
    const std::string& host = proxy ? proxy->host : url.host;
    const std::string& port = proxy ? proxy->port : url.port;
    if (isIpLiteral(host)) {
      // An address needs no lookup.
      error_code ec;
      const auto address = asio::ip::make_address(host, ec);
      if (ec) {
        fail("cannot resolve " + peerName() + ": " + ec.message());
        return;
      }
      endpoints.emplace_back(address, static_cast<unsigned short>(std::stoi(port)));
      connectNext(0, {});
      return;
    }
    step = "resolving " + peerName();
    resolver.async_resolve(host, port,
                           [self = shared_from_this()](const error_code& ec,
                                                       const tcp::resolver::results_type& found) {
                             self->onResolved(ec, found);
                           });
  }

  // The relay's name, or "proxy http://host:port" when the connection goes to a proxy.
  std::string peerName() const { return proxy ? "proxy " + proxy->display : url.host; }
  std::string peerAddress() const { return proxy ? "proxy " + proxy->display : url.host_header; }

  void onResolved(const error_code& ec, const tcp::resolver::results_type& found) {
    if (finished) {
      return;
    }
    if (ec) {
      fail("cannot resolve " + peerName() + ": " + ec.message());
      return;
    }
    for (const auto& entry : found) {
      endpoints.push_back(entry.endpoint());
    }
    connectNext(0, {});
  }

  // Tries every address the name has, in order.
  void connectNext(std::size_t index, const error_code& last_error) {
    if (index >= endpoints.size()) {
      fail("cannot connect to " + peerAddress() + ": " +
           (last_error ? last_error.message() : std::string("no address")));
      return;
    }
    step = "connecting to " + peerAddress();
    tcp::socket& socket = transport->socket();
    error_code ignored;
    socket.close(ignored);
    socket.async_connect(endpoints[index],
                         [self = shared_from_this(), index](const error_code& ec) {
                           if (self->finished) {
                             return;
                           }
                           if (ec) {
                             self->connectNext(index + 1, ec);
                             return;
                           }
                           self->onConnected();
                         });
  }

  void onConnected() {
    // A relay that vanished without a word must fail the read, not look alive for hours.
    setKeepAlive(transport->socket(), settings);
    if (proxy) {
      askForTunnel();
      return;
    }
    reachRelay();
  }

  // CONNECT relay-host:port, then the proxy's answer head.
  void askForTunnel() {
    request = buildConnectRequest(url, *proxy);
    step = "waiting for the answer of proxy " + proxy->display;
    asio::async_write(transport->socket(), asio::buffer(request),
                      [self = shared_from_this()](const error_code& ec, std::size_t) {
                        if (self->finished) {
                          return;
                        }
                        if (ec) {
                          self->fail("cannot write to proxy " + self->proxy->display + ": " +
                                     ec.message());
                          return;
                        }
                        self->readTunnelAnswer();
                      });
  }

  void readTunnelAnswer() {
    asio::async_read_until(
        transport->socket(), asio::dynamic_buffer(received, kMaxProxyAnswerHead), "\r\n\r\n",
        [self = shared_from_this()](const error_code& ec, std::size_t head_size) {
          self->onTunnelAnswer(ec, head_size);
        });
  }

  void onTunnelAnswer(const error_code& ec, std::size_t head_size) {
    if (finished) {
      return;
    }
    if (ec == asio::error::not_found) {
      fail("proxy " + proxy->display + " sent an answer that is too long");
      return;
    }
    // A proxy that hangs up says so through what it sent before.
    const std::string_view head =
        ec ? std::string_view(received) : std::string_view(received).substr(0, head_size);
    const ConnectAnswer answer = checkConnectAnswer(head, proxy->display);
    if (!answer.tunnel) {
      fail(answer.error);
      return;
    }
    received.erase(0, head_size);
    reachRelay();
  }

  // TLS with the relay (end to end, also through a tunnel), then the upgrade.
  void reachRelay() {
    if (!url.secure) {
      sendUpgrade();
      return;
    }
    if (!received.empty()) {
      fail("proxy " + proxy->display + " sent bytes of its own into the tunnel");
      return;
    }
    if (std::string error = prepareTls(); !error.empty()) {
      fail(error);
      return;
    }
    step = "in the TLS handshake with " + url.host_header;
    transport->stream.async_handshake(
        ssl::stream_base::client,
        [self = shared_from_this()](const error_code& ec) { self->onTlsDone(ec); });
  }

  std::string prepareTls() {
    SSL_CTX* ctx = transport->tls_context.native_handle();
    // The system trust store; SSL_CERT_FILE and SSL_CERT_DIR are honoured here.
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return "cannot load the system's trusted certificates";
    }
    SSL* ssl = transport->stream.native_handle();
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    if (url.host_is_ip) {
      // An address is checked against the certificate's IP entries; SNI carries names only.
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str()) != 1) {
        return "cannot verify the relay's address " + url.host;
      }
      return {};
    }
    if (SSL_set_tlsext_host_name(ssl, url.host.c_str()) != 1 ||
        SSL_set1_host(ssl, url.host.c_str()) != 1) {
      return "cannot set the relay's host name " + url.host;
    }
    return {};
  }

  void onTlsDone(const error_code& ec) {
    if (finished) {
      return;
    }
    if (!ec) {
      sendUpgrade();
      return;
    }
    std::string error = "TLS handshake with " + url.host_header + " failed: " + ec.message();
    const long verify_result = SSL_get_verify_result(transport->stream.native_handle());
    if (verify_result != X509_V_OK) {
      error += " (certificate: " + std::string(X509_verify_cert_error_string(verify_result)) + ")";
    }
    fail(error);
  }

  void sendUpgrade() {
    key = makeWsKey();
    if (key.empty()) {
      fail("no random bytes for the handshake key");
      return;
    }
    request = buildHandshakeRequest(url, key, offered);
    step = "waiting for the handshake answer from " + url.host_header;
    transport->asyncWrite(asio::buffer(request),
                          [self = shared_from_this()](const error_code& ec, std::size_t) {
                            self->onUpgradeSent(ec);
                          });
  }

  void onUpgradeSent(const error_code& ec) {
    if (finished) {
      return;
    }
    if (ec) {
      fail("cannot send the handshake to " + url.host_header + ": " + ec.message());
      return;
    }
    // What a tunnel passed on with its answer is the start of the relay's.
    auto on_head = [self = shared_from_this()](const error_code& read_ec, std::size_t head_size) {
      self->onAnswerHead(read_ec, head_size);
    };
    auto buffer = asio::dynamic_buffer(received, kMaxAnswerHead);
    if (url.secure) {
      asio::async_read_until(transport->stream, buffer, "\r\n\r\n", std::move(on_head));
    } else {
      asio::async_read_until(transport->socket(), buffer, "\r\n\r\n", std::move(on_head));
    }
  }

  void onAnswerHead(const error_code& ec, std::size_t head_size) {
    if (finished) {
      return;
    }
    if (ec == asio::error::not_found) {
      fail("handshake answer from " + url.host_header + " is too long");
      return;
    }
    if (ec) {
      fail("no handshake answer from " + url.host_header + ": " + ec.message());
      return;
    }
    const std::string_view head = std::string_view(received).substr(0, head_size);
    const HandshakeAnswer answer = checkHandshakeAnswer(head, key, offered);
    switch (answer.outcome) {
    case HandshakeAnswer::Outcome::refused:
      fail("handshake with " + url.host_header + " failed: " + answer.error);
      return;
    case HandshakeAnswer::Outcome::redirect:
      followRedirect(answer.location);
      return;
    case HandshakeAnswer::Outcome::accepted:
      break;
    }
    auto impl = std::make_shared<WsConnection::Impl>(io, transport, settings, answer.subprotocol,
                                                     std::string_view(received).substr(head_size));
    transport.reset();
    finish({std::make_shared<WsConnection>(impl), {}, false});
    // The relay's bytes, and its pings, are taken from right after the handler, which sends
    // the authentication message before anything the relay said is looked at.
    asio::post(io, [impl] { impl->pump(true); });
  }

  // A redirect is fetched on a new connection.
  void followRedirect(const std::string& location) {
    transport->drop();
    if (++redirects > settings.max_redirects) {
      fail("more than " + std::to_string(settings.max_redirects) + " redirects");
      return;
    }
    ParsedWsUrl next = resolveRedirect(url, location);
    if (!next.ok()) {
      fail("bad redirect: " + next.error);
      return;
    }
    dial(next.url);
  }

  asio::io_context& io;
  std::string offered;
  WsSettings settings;
  WsConnection::OpenHandler handler;
  tcp::resolver resolver;
  asio::steady_timer deadline;
  std::shared_ptr<Transport> transport;
  WsUrl url;
  std::optional<HttpProxy> proxy; // the proxy this connection goes through, if any
  std::vector<tcp::endpoint> endpoints;
  int redirects = 0;
  std::string key;
  std::string request;
  std::string received;
  std::string step = "opening"; // what the open was doing, for the time-out's text
  bool finished = false;
};

} // namespace

std::shared_ptr<WsConnection::Opening>
WsConnection::open(asio::io_context& io, const std::string& url, std::string_view subprotocol,
                   const WsSettings& settings, OpenHandler handler) {
  auto opening = std::make_shared<WsOpeningImpl>(io, subprotocol, settings, std::move(handler));
  asio::post(io, [opening, url] { opening->start(url); });
  return opening;
}
