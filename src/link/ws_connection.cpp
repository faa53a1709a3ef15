// One WebSocket connection to the relay over Asio TCP or TLS. The handshake runs on the caller's
// thread; afterwards the connection's own I/O thread owns the socket, and read, writeText and
// close post their work onto it and wait for the answer.
#include "link/ws_connection.hpp"

#include "link/ws_frame.hpp"
#include "link/ws_handshake.hpp"

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <functional>
#include <future>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <optional>
#include <pthread.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

// Longest handshake answer head we accept; a real one is a few hundred bytes.
constexpr std::size_t kMaxAnswerHead = 16 * 1024;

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

} // namespace

struct WsConnection::Impl {
  explicit Impl(const WsSettings& settings_in)
      : settings(settings_in), decoder(settings_in.max_message_bytes) {}

  ~Impl() {
    if (io_thread.joinable()) {
      asio::post(ioc, [this] {
        if (state != State::dead) {
          final_result.error = "connection released";
          drop();
        }
      });
      work.reset();
      io_thread.join();
    }
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // --- Opening, on the caller's thread -------------------------------------------------------

  enum class StepOutcome { open, redirect, failed };
  struct Step {
    StepOutcome outcome = StepOutcome::failed;
    std::string text; // the error, or the redirect's location
  };

  Step handshake(const WsUrl& url, std::string_view offered) {
    const std::string where = url.host_header;
    secure = url.secure;

    // Name resolution and TCP connect, trying every address the name has.
    tcp::resolver resolver(ioc);
    error_code ec;
    const auto endpoints = resolver.resolve(url.host, url.port, ec);
    if (ec) {
      return {StepOutcome::failed, "cannot resolve " + url.host + ": " + ec.message()};
    }
    asio::connect(stream.next_layer(), endpoints, ec);
    if (ec) {
      return {StepOutcome::failed, "cannot connect to " + where + ": " + ec.message()};
    }
    // A relay that vanished without a word must fail the read, not look alive for hours.
    setKeepAlive(stream.next_layer(), settings);

    if (secure) {
      if (std::string error = tlsHandshake(url); !error.empty()) {
        return {StepOutcome::failed, error};
      }
    }

    // The upgrade request.
    const std::string key = makeWsKey();
    if (key.empty()) {
      return {StepOutcome::failed, "no random bytes for the handshake key"};
    }
    const std::string request = buildHandshakeRequest(url, key, offered);
    if (secure) {
      asio::write(stream, asio::buffer(request), ec);
    } else {
      asio::write(stream.next_layer(), asio::buffer(request), ec);
    }
    if (ec) {
      return {StepOutcome::failed, "cannot send the handshake to " + where + ": " + ec.message()};
    }

    // The answer's head; bytes after it already belong to the WebSocket stream.
    std::string received;
    auto buffer = asio::dynamic_buffer(received, kMaxAnswerHead);
    const std::size_t head_size =
        secure ? asio::read_until(stream, buffer, "\r\n\r\n", ec)
               : asio::read_until(stream.next_layer(), buffer, "\r\n\r\n", ec);
    if (ec == asio::error::not_found) {
      return {StepOutcome::failed, "handshake answer from " + where + " is too long"};
    }
    if (ec) {
      return {StepOutcome::failed, "no handshake answer from " + where + ": " + ec.message()};
    }
    const HandshakeAnswer answer =
        checkHandshakeAnswer(std::string_view(received).substr(0, head_size), key, offered);
    switch (answer.outcome) {
    case HandshakeAnswer::Outcome::refused:
      return {StepOutcome::failed, "handshake with " + where + " failed: " + answer.error};
    case HandshakeAnswer::Outcome::redirect:
      return {StepOutcome::redirect, answer.location};
    case HandshakeAnswer::Outcome::accepted:
      break;
    }
    subprotocol = answer.subprotocol;
    decoder.feed(std::string_view(received).substr(head_size));
    return {StepOutcome::open, {}};
  }

  std::string tlsHandshake(const WsUrl& url) {
    SSL_CTX* ctx = tls_context.native_handle();
    // The system trust store; SSL_CERT_FILE and SSL_CERT_DIR are honoured here.
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return "cannot load the system's trusted certificates";
    }
    SSL* ssl = stream.native_handle();
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    if (url.host_is_ip) {
      // An address is checked against the certificate's IP entries; SNI carries names only.
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str()) != 1) {
        return "cannot verify the relay's address " + url.host;
      }
    } else {
      if (SSL_set_tlsext_host_name(ssl, url.host.c_str()) != 1 ||
          SSL_set1_host(ssl, url.host.c_str()) != 1) {
        return "cannot set the relay's host name " + url.host;
      }
    }
    error_code ec;
    stream.handshake(ssl::stream_base::client, ec);
    if (!ec) {
      return {};
    }
    std::string error = "TLS handshake with " + url.host_header + " failed: " + ec.message();
    const long verify_result = SSL_get_verify_result(ssl);
    if (verify_result != X509_V_OK) {
      error += " (certificate: " + std::string(X509_verify_cert_error_string(verify_result)) + ")";
    }
    return error;
  }

  void startIoThread() {
    work.emplace(asio::make_work_guard(ioc));
    io_thread = std::thread([this] {
      pthread_setname_np(pthread_self(), "link-io");
      ioc.run();
    });
  }

  // --- The session, on the I/O thread only ----------------------------------------------------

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

  template <class Handler> void asyncReadSome(Handler handler) {
    auto buffer = asio::buffer(read_buffer);
    if (secure) {
      stream.async_read_some(buffer, std::move(handler));
    } else {
      stream.next_layer().async_read_some(buffer, std::move(handler));
    }
  }

  template <class Handler> void asyncWrite(const std::string& bytes, Handler handler) {
    if (secure) {
      asio::async_write(stream, asio::buffer(bytes), std::move(handler));
    } else {
      asio::async_write(stream.next_layer(), asio::buffer(bytes), std::move(handler));
    }
  }

  // The socket is read only while someone waits: a read() or our close.
  bool wantsInput() const {
    return (state == State::open && pending_read) || state == State::closing;
  }

  void startRead() {
    if (socket_reading || !wantsInput()) {
      return;
    }
    socket_reading = true;
    asyncReadSome([this](const error_code& ec, std::size_t size) {
      socket_reading = false;
      if (state == State::dead) {
        return;
      }
      if (ec) {
        connectionBroke(ec);
        return;
      }
      decoder.feed(std::string_view(read_buffer.data(), size));
      processEvents();
      startRead();
    });
  }

  void processEvents() {
    while (state == State::open || state == State::closing) {
      if (state == State::open && !pending_read) {
        return; // the rest waits for the next read()
      }
      std::optional<WsEvent> event = decoder.next();
      if (!event) {
        return;
      }
      switch (event->kind) {
      case WsEvent::Kind::message:
        if (state == State::open) {
          ReadResult result;
          result.ok = true;
          result.message = std::move(event->payload);
          resolveRead(std::move(result));
          return;
        }
        break; // our close is out: what the relay still sends is not read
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
    asyncWrite(outgoing.front().bytes, [this](const error_code& ec, std::size_t) {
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
    });
  }

  // Drops the TCP connection and answers everyone who waits.
  void drop() {
    state = State::dead;
    close_timer.cancel();
    error_code ignored;
    stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    stream.next_layer().close(ignored);
    if (pending_read) {
      resolveRead(final_result);
    }
    for (auto& waiter : close_waiters) {
      waiter->set_value();
    }
    close_waiters.clear();
    // The write in flight, if any, completes with an error and reports itself.
    for (std::size_t k = writing ? 1 : 0; k < outgoing.size(); ++k) {
      if (outgoing[k].done) {
        outgoing[k].done("connection closed");
      }
    }
    outgoing.erase(outgoing.begin() + (writing ? 1 : 0), outgoing.end());
  }

  void resolveRead(ReadResult result) {
    auto waiter = std::move(pending_read);
    pending_read.reset();
    waiter->set_value(std::move(result));
  }

  // Posted by read().
  void beginRead(const std::shared_ptr<std::promise<ReadResult>>& waiter) {
    if (state == State::dead) {
      waiter->set_value(final_result);
      return;
    }
    if (pending_read) {
      ReadResult busy;
      busy.error = "another read is already waiting";
      waiter->set_value(std::move(busy));
      return;
    }
    pending_read = waiter;
    processEvents();
    startRead();
  }

  // Posted by close().
  void beginClose(std::uint16_t code, std::string_view reason,
                  const std::shared_ptr<std::promise<void>>& waiter) {
    if (state == State::dead) {
      waiter->set_value();
      return;
    }
    close_waiters.push_back(waiter);
    if (state != State::open) {
      return; // a close is already under way; this one waits for it
    }
    state = State::closing;
    queueFrame(WsOpcode::close, closePayload(code, reason), nullptr);
    close_timer.expires_after(settings.close_wait);
    close_timer.async_wait([this](const error_code& ec) {
      if (ec || state != State::closing) {
        return;
      }
      final_result = ReadResult{};
      final_result.error = "the relay did not answer the close in time";
      drop();
    });
    processEvents();
    startRead();
  }

  WsSettings settings;
  asio::io_context ioc;
  ssl::context tls_context{ssl::context::tls_client};
  ssl::stream<tcp::socket> stream{ioc, tls_context};
  bool secure = false;
  std::string subprotocol;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread io_thread;

  // Touched on the I/O thread only, once it runs.
  WsFrameDecoder decoder;
  std::array<char, 16 * 1024> read_buffer{};
  bool socket_reading = false;
  bool writing = false;
  State state = State::open;
  std::deque<Outgoing> outgoing;
  std::shared_ptr<std::promise<ReadResult>> pending_read;
  std::vector<std::shared_ptr<std::promise<void>>> close_waiters;
  asio::steady_timer close_timer{ioc};
  ReadResult final_result; // what every read gets once the connection is over
};

WsConnection::WsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsConnection::~WsConnection() = default;

WsConnection::OpenResult WsConnection::open(const std::string& url, std::string_view subprotocol,
                                            const WsSettings& settings) {
  ParsedWsUrl target = parseWsUrl(url);
  if (!target.ok()) {
    return {nullptr, target.error};
  }
  for (int redirects = 0;;) {
    auto impl = std::make_unique<Impl>(settings);
    const Impl::Step step = impl->handshake(target.url, subprotocol);
    if (step.outcome == Impl::StepOutcome::failed) {
      return {nullptr, step.text};
    }
    if (step.outcome == Impl::StepOutcome::open) {
      impl->startIoThread();
      return {std::make_shared<WsConnection>(std::move(impl)), {}};
    }
    // A redirect is fetched on a new connection.
    if (++redirects > settings.max_redirects) {
      return {nullptr, "more than " + std::to_string(settings.max_redirects) + " redirects"};
    }
    target = resolveRedirect(target.url, step.text);
    if (!target.ok()) {
      return {nullptr, "bad redirect: " + target.error};
    }
  }
}

WsConnection::ReadResult WsConnection::read() {
  auto waiter = std::make_shared<std::promise<ReadResult>>();
  auto answer = waiter->get_future();
  asio::post(impl_->ioc, [impl = impl_.get(), waiter] { impl->beginRead(waiter); });
  return answer.get();
}

std::string WsConnection::writeText(std::string_view message) {
  auto waiter = std::make_shared<std::promise<std::string>>();
  auto answer = waiter->get_future();
  asio::post(impl_->ioc, [impl = impl_.get(), waiter, bytes = std::string(message)] {
    if (impl->state != Impl::State::open) {
      waiter->set_value("the connection is closed");
      return;
    }
    impl->queueFrame(WsOpcode::text, bytes,
                     [waiter](std::string error) { waiter->set_value(std::move(error)); });
  });
  return answer.get();
}

void WsConnection::close(std::uint16_t code, std::string_view reason) {
  auto waiter = std::make_shared<std::promise<void>>();
  auto answer = waiter->get_future();
  asio::post(impl_->ioc, [impl = impl_.get(), waiter, code, text = std::string(reason)] {
    impl->beginClose(code, text, waiter);
  });
  answer.get();
}

std::string WsConnection::subprotocol() const {
  return impl_->subprotocol;
}
