// The panel's HTTP server on Beast and Asio: one event loop, run by the thread that calls run(),
// owns the listening socket and every connection; the handlers run on a few handler threads, so
// a handler that pauses never holds up other requests.
#include "panel/http_server.hpp"

#include "panel/connection_table.hpp"
#include "panel/handler_pool.hpp"
#include "panel/http_session.hpp"
#include "panel/request_budget.hpp"
#include "shell/console.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <exception>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

std::string listenError(const std::string& address, const char* step, const error_code& ec) {
  return "listen tcp " + address + ": " + step + ": " + ec.message();
}

// Shortages that pass once some connections have ended.
bool passingShortage(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

} // namespace

// Declared so that they are destroyed in a safe order: the handler threads first (a running
// handler posts its reply onto the loop), then the loop with the connections it still holds,
// and what those connections let go of (table, budget) last.
struct HttpServer::Impl {
  Impl(RequestHandler handler, HttpServerSettings settings_in)
      : settings(settings_in), handler(std::make_shared<const RequestHandler>(std::move(handler))),
        budget(settings.request_budget), shared{settings, this->handler, pool, table, budget},
        pool(settings.handler_threads, settings.handler_idle) {}

  void accept();
  void onAccept(const error_code& ec, tcp::socket socket);
  void shutDown(std::string why);

  HttpServerSettings settings;
  std::shared_ptr<const RequestHandler> handler;
  ConnectionTable table;
  RequestBudget budget;
  SessionShared shared;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer accept_retry{io};
  HandlerPool pool;
  // Set on the loop when it should end, with the reason run() gives.
  std::string ended;
};

void HttpServer::Impl::accept() {
  acceptor.async_accept(
      [this](const error_code& ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
}

void HttpServer::Impl::onAccept(const error_code& ec, tcp::socket socket) {
  if (!ended.empty()) {
    return;
  }
  if (ec == asio::error::no_descriptors && table.oldestWaiting() != nullptr) {
    // Out of descriptors: a connection still waiting for its request makes room at once.
    table.oldestWaiting()->close();
    accept();
    return;
  }
  if (passingShortage(ec)) {
    accept_retry.expires_after(std::chrono::milliseconds(10));
    accept_retry.async_wait([this](const error_code& wait_ec) {
      if (!wait_ec && ended.empty()) {
        accept();
      }
    });
    return;
  }
  if (ec) {
    shutDown("accept: " + ec.message());
    return;
  }
  if (table.size() >= settings.max_connections) {
    HttpSession* waiting = table.oldestWaiting();
    if (waiting == nullptr) {
      // Every connection is past its request header (its body read, handled or answered): this
      // one waits for none of them.
      error_code ignored;
      socket.close(ignored);
      accept();
      return;
    }
    waiting->close();
  }
  accept(); // first: a failure below must not leave the server deaf
  std::make_shared<HttpSession>(std::move(socket), shared)->start();
}

void HttpServer::Impl::shutDown(std::string why) {
  if (!ended.empty()) {
    return;
  }
  ended = std::move(why);
  error_code ignored;
  acceptor.close(ignored);
  accept_retry.cancel();
  for (HttpSession* session : table.all()) {
    session->close();
  }
}

HttpServer::HttpServer(RequestHandler handler, HttpServerSettings settings)
    : impl_(std::make_unique<Impl>(std::move(handler), settings)) {}

HttpServer::~HttpServer() = default;

std::string HttpServer::listen(const std::string& host, const std::string& port) {
  std::string address = host + ":" + port;
  error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    // Every interface: IPv6 and IPv4 on one socket where the machine has IPv6.
    tcp::resolver resolver(impl_->io);
    auto found = resolver.resolve(tcp::v6(), "", port, tcp::resolver::passive, ec);
    if (ec) {
      return listenError(address, "lookup", ec);
    }
    endpoint = found.begin()->endpoint();
  } else {
    tcp::resolver resolver(impl_->io);
    auto found = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec || found.empty()) {
      return listenError(address, "lookup", ec);
    }
    endpoint = found.begin()->endpoint();
  }

  tcp::acceptor& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (ec && host.empty()) {
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) {
    return listenError(address, "socket", ec);
  }
  if (endpoint.protocol() == tcp::v6() && host.empty()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    return listenError(address, "bind", ec);
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    return listenError(address, "listen", ec);
  }
  return {};
}

unsigned short HttpServer::localPort() const {
  error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

std::string HttpServer::run() {
  impl_->accept();
  for (;;) {
    try {
      // Returns once accepting has ended and every connection is closed.
      impl_->io.run();
      break;
    } catch (const std::exception& error) {
      // One connection's step failed (out of memory); the others carry on.
      printLine(std::string("Control panel: ") + error.what(), Severity::error);
    }
  }
  return impl_->ended.empty() ? "server stopped" : impl_->ended;
}

void HttpServer::stop() {
  asio::post(impl_->io, [impl = impl_.get()] { impl->shutDown("server stopped"); });
}
