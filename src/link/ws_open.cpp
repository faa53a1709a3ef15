// Opening the relay connection: a chain of asynchronous steps under one deadline, each step's
// handler returning early when the open is over. The first address and every redirect start
// again on a fresh connection; a good upgrade answer hands the connection to a WsSession.
#include "link/ws_open.hpp"

#include "link/http_proxy.hpp"
#include "link/ws_handshake.hpp"
#include "link/ws_transport.hpp"
#include "shell/ip_literal.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <optional>
#include <sys/socket.h>
#include <vector>

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

// Longest handshake answer head we accept; a real one is a few hundred bytes.
constexpr std::size_t kMaxAnswerHead = std::size_t{16} * 1024;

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

class WsOpen : public WsOpening, public std::enable_shared_from_this<WsOpen> {
public:
  WsOpen(asio::io_context& io_in, std::string_view offered_in, WsSettings settings_in,
         WsOpenHandler handler_in)
      : io(io_in), offered(offered_in), settings(std::move(settings_in)),
        handler(std::move(handler_in)), resolver(io_in), deadline(io_in) {}

  void start(const std::string& address) {
    if (finished) {
      return; // cancelled before it began
    }
    ParsedWsUrl target = parseWsUrl(address);
    if (!target.ok()) {
      fail({}, target.error);
      return;
    }
    deadline.expires_after(settings.open_timeout);
    deadline.async_wait(
        [self = shared_from_this()](const error_code& ec) { self->onDeadline(ec); });
    dial(target.url);
  }

  void cancel() override { fail(asio::error::operation_aborted, {}); }

private:
  // The open's three endings without a connection: a failure (`what` it was doing, and why in
  // `ec` when the system said), the time limit, and a cancel (`ec` operation_aborted). Whatever
  // still runs finds the open finished and stops.
  void fail(const error_code& ec, const std::string& what) {
    if (finished) {
      return;
    }
    resolver.cancel();
    if (transport) {
      transport->drop();
    }
    if (ec == asio::error::operation_aborted) {
      finish({nullptr, {}, true});
      return;
    }
    finish({nullptr, ec ? what + ": " + ec.message() : what, false});
  }

  // The handler always runs later, never inside openWsSession() or cancel().
  void finish(WsOpenResult result) {
    finished = true;
    deadline.cancel();
    asio::post(io, [done = std::move(handler), result = std::move(result)]() mutable {
      done(std::move(result));
    });
    handler = nullptr;
  }

  void onDeadline(const error_code& ec) {
    if (ec) {
      return; // the open ended in time
    }
    fail({}, "timed out after " + describeLimit(settings.open_timeout) + " " + step);
  }

  // Each step begins with a fresh connection: the first address and every redirect. Behind a
  // proxy the connection goes to the proxy, which resolves the relay's name itself.
  void dial(const WsUrl& next) {
    url = next;
    transport = std::make_shared<WsTransport>(io);
    transport->secure = url.secure;
    endpoints.clear();
    received.clear();
    ProxyRoute route = proxyForRelay(url, settings.environment);
    if (!route.ok()) {
      fail({}, route.error);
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
        fail(ec, "cannot resolve " + peerName());
        return;
      }
      endpoints.emplace_back(address, static_cast<unsigned short>(std::stoi(port)));
      connectTo(0);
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
      fail(ec, "cannot resolve " + peerName());
      return;
    }
    for (const auto& entry : found) {
      endpoints.push_back(entry.endpoint());
    }
    connectTo(0);
  }

  // Tries every address the name has, in order.
  void connectTo(std::size_t index) {
    if (index >= endpoints.size()) {
      fail({}, "cannot connect to " + peerAddress() + ": no address");
      return;
    }
    endpoint_index = index;
    step = "connecting to " + peerAddress();
    tcp::socket& socket = transport->socket();
    error_code ignored;
    socket.close(ignored);
    socket.async_connect(endpoints[index], [self = shared_from_this()](const error_code& ec) {
      self->onConnected(ec);
    });
  }

  void onConnected(const error_code& ec) {
    if (finished) {
      return;
    }
    if (ec) {
      if (endpoint_index + 1 >= endpoints.size()) {
        fail(ec, "cannot connect to " + peerAddress());
        return;
      }
      connectTo(endpoint_index + 1);
      return;
    }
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
                        self->onTunnelAsked(ec);
                      });
  }

  void onTunnelAsked(const error_code& ec) {
    if (finished) {
      return;
    }
    if (ec) {
      fail(ec, "cannot write to proxy " + proxy->display);
      return;
    }
    asio::async_read_until(
        transport->socket(), asio::dynamic_buffer(received, kMaxProxyAnswerHead), "\r\n\r\n",
        [self = shared_from_this()](const error_code& read_ec, std::size_t head_size) {
          self->onTunnelAnswer(read_ec, head_size);
        });
  }

  void onTunnelAnswer(const error_code& ec, std::size_t head_size) {
    if (finished) {
      return;
    }
    if (ec == asio::error::not_found) {
      fail({}, "proxy " + proxy->display + " sent an answer that is too long");
      return;
    }
    // A proxy that hangs up says so through what it sent before.
    const std::string_view head =
        ec ? std::string_view(received) : std::string_view(received).substr(0, head_size);
    const ConnectAnswer answer = checkConnectAnswer(head, proxy->display);
    if (!answer.tunnel) {
      fail({}, answer.error);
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
      fail({}, "proxy " + proxy->display + " sent bytes of its own into the tunnel");
      return;
    }
    if (std::string error = prepareTls(); !error.empty()) {
      fail({}, error);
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
    if (ec) {
      // The certificate's verdict says more than the TLS alert.
      std::string error = "TLS handshake with " + url.host_header + " failed: " + ec.message();
      const long verify_result = SSL_get_verify_result(transport->stream.native_handle());
      if (verify_result != X509_V_OK) {
        error +=
            " (certificate: " + std::string(X509_verify_cert_error_string(verify_result)) + ")";
      }
      fail({}, error);
      return;
    }
    sendUpgrade();
  }

  void sendUpgrade() {
    key = makeWsKey();
    if (key.empty()) {
      fail({}, "no random bytes for the handshake key");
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
      fail(ec, "cannot send the handshake to " + url.host_header);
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
      fail({}, "handshake answer from " + url.host_header + " is too long");
      return;
    }
    if (ec) {
      fail(ec, "no handshake answer from " + url.host_header);
      return;
    }
    const std::string_view head = std::string_view(received).substr(0, head_size);
    const HandshakeAnswer answer = checkHandshakeAnswer(head, key, offered);
    switch (answer.outcome) {
    case HandshakeAnswer::Outcome::refused:
      fail({}, "handshake with " + url.host_header + " failed: " + answer.error);
      return;
    case HandshakeAnswer::Outcome::redirect:
      followRedirect(answer.location);
      return;
    case HandshakeAnswer::Outcome::accepted:
      break;
    }
    startWsSession(io, std::move(transport), settings, answer.subprotocol,
                   std::string_view(received).substr(head_size),
                   [this](std::shared_ptr<WsSession> session) {
                     finish({std::move(session), {}, false});
                   });
  }

  // A redirect is fetched on a new connection.
  void followRedirect(const std::string& location) {
    transport->drop();
    if (++redirects > settings.max_redirects) {
      fail({}, "more than " + std::to_string(settings.max_redirects) + " redirects");
      return;
    }
    ParsedWsUrl next = resolveRedirect(url, location);
    if (!next.ok()) {
      fail({}, "bad redirect: " + next.error);
      return;
    }
    dial(next.url);
  }

  asio::io_context& io;
  std::string offered;
  WsSettings settings;
  WsOpenHandler handler;
  tcp::resolver resolver;
  asio::steady_timer deadline;
  std::shared_ptr<WsTransport> transport;
  WsUrl url;
  std::optional<HttpProxy> proxy; // the proxy this connection goes through, if any
  std::vector<tcp::endpoint> endpoints;
  std::size_t endpoint_index = 0; // the address being tried
  int redirects = 0;
  std::string key;
  std::string request;
  std::string received;
  std::string step = "opening"; // what the open was doing, for the time-out's text
  bool finished = false;
};

} // namespace

std::shared_ptr<WsOpening> openWsSession(asio::io_context& io, const std::string& url,
                                         std::string_view subprotocol, const WsSettings& settings,
                                         WsOpenHandler handler) {
  auto opening = std::make_shared<WsOpen>(io, subprotocol, settings, std::move(handler));
  asio::post(io, [opening, url] { opening->start(url); });
  return opening;
}
