// The panel's HTTP server on Beast: a blocking accept loop and one detached thread per
// connection, so a handler that pauses never holds up other requests.
#include "panel/http_server.hpp"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Beast's defaults (8 KB of header, 1 MB of body) drop bigger requests without a word; ours
// answer 431 or 413 instead. Forms up to 10 MB are accepted.
constexpr std::uint32_t kHeaderLimit = 1024 * 1024;
constexpr std::uint64_t kBodyLimit = 10 * 1024 * 1024;

std::string listenError(const std::string& address, const char* step, const beast::error_code& ec) {
  return "listen tcp " + address + ": " + step + ": " + ec.message();
}

// Absolute-form targets ("http://host/path") are reduced to their path and query.
std::string originForm(std::string_view target) {
  size_t scheme = target.find("://");
  if (target.starts_with('/') || scheme == std::string_view::npos) {
    return std::string(target);
  }
  size_t path = target.find_first_of("/?", scheme + 3);
  if (path == std::string_view::npos) {
    return "/";
  }
  std::string rest(target.substr(path));
  return rest.starts_with('/') ? rest : "/" + rest;
}

HttpRequest toPanelRequest(const http::request<http::string_body>& request) {
  HttpRequest out;
  out.method = std::string(request.method_string());
  out.target = originForm(request.target());
  for (const auto& field : request) {
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  out.body = request.body();
  return out;
}

void writeReply(tcp::socket& socket, const HttpResponse& reply, unsigned version, bool keep_alive,
                bool head_only) {
  beast::error_code ec;
  auto status = static_cast<http::status>(reply.status);
  if (head_only) {
    // HEAD: the headers of the full reply, its length included, and no body.
    http::response<http::empty_body> response{status, version};
    for (const auto& [name, value] : reply.headers) {
      response.set(name, value);
    }
    response.content_length(reply.body.size());
    response.keep_alive(keep_alive);
    http::write(socket, response, ec);
    return;
  }
  http::response<http::string_body> response{status, version};
  for (const auto& [name, value] : reply.headers) {
    response.set(name, value);
  }
  response.body() = reply.body;
  response.prepare_payload();
  response.keep_alive(keep_alive);
  http::write(socket, response, ec);
}

// A request we cannot take: say why, then let the client see the close before the unread rest
// of its request turns our close into a reset.
void refuse(tcp::socket& socket, http::status status, std::string_view text) {
  HttpResponse reply;
  reply.status = static_cast<int>(status);
  reply.setHeader("Content-Type", "text/plain; charset=utf-8");
  reply.setHeader("Connection", "close");
  reply.body = std::string(text) + "\n";
  writeReply(socket, reply, 11, false, false);
  beast::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  timeval drain_timeout{1, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &drain_timeout, sizeof drain_timeout);
  char scratch[16384];
  for (size_t drained = 0; drained < kBodyLimit;) {
    size_t n = socket.read_some(asio::buffer(scratch), ec);
    if (ec) {
      break;
    }
    drained += n;
  }
}

// One accepted connection. It shares the server's I/O context, which must outlive the socket:
// a connection may still be closing when the server itself is destroyed.
struct Connection {
  std::shared_ptr<asio::io_context> io; // declared first, so destroyed after the socket
  tcp::socket socket;
};

// Serves one connection's requests in order until it closes or stops keeping alive.
void serveConnection(std::unique_ptr<Connection> connection,
                     std::shared_ptr<const RequestHandler> handler) {
  tcp::socket& socket = connection->socket;
  beast::flat_buffer buffer;
  beast::error_code ec;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);

    http::read_header(socket, buffer, parser, ec);
    if (!ec && !parser.is_done()) {
      // Clients that ask first (curl, for big forms) wait for this before sending the body.
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go_on{http::status::continue_, 11};
        http::write(socket, go_on, ec);
      }
      if (!ec) {
        http::read(socket, buffer, parser, ec);
      }
    }
    if (ec == http::error::header_limit) {
      refuse(socket, http::status::request_header_fields_too_large,
             "431 Request Header Fields Too Large");
      return;
    }
    if (ec == http::error::body_limit) {
      refuse(socket, http::status::payload_too_large, "413 Request Entity Too Large");
      return;
    }
    if (ec.category() == beast::error_code(http::error::end_of_stream).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      refuse(socket, http::status::bad_request, "400 Bad Request");
      return;
    }
    if (ec) {
      break; // the client went away
    }

    const auto& request = parser.get();
    HttpResponse reply = (*handler)(toPanelRequest(request));
    bool keep_alive = request.keep_alive();
    writeReply(socket, reply, request.version(), keep_alive, request.method() == http::verb::head);
    if (!keep_alive) {
      break;
    }
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

} // namespace

struct HttpServer::Impl {
  std::shared_ptr<const RequestHandler> handler;
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  tcp::acceptor acceptor{*io};
  std::atomic<bool> stopping{false};
};

HttpServer::HttpServer(RequestHandler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::make_shared<const RequestHandler>(std::move(handler));
}

HttpServer::~HttpServer() = default;

std::string HttpServer::listen(const std::string& host, const std::string& port) {
  std::string address = host + ":" + port;
  beast::error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    // Every interface: IPv6 and IPv4 on one socket where the machine has IPv6.
    tcp::resolver resolver(*impl_->io);
    auto found = resolver.resolve(tcp::v6(), "", port, tcp::resolver::passive, ec);
    if (ec) {
      return listenError(address, "lookup", ec);
    }
    endpoint = found.begin()->endpoint();
  } else {
    tcp::resolver resolver(*impl_->io);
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
    beast::error_code ignored;
    acceptor.close(ignored);
    return listenError(address, "bind", ec);
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
    return listenError(address, "listen", ec);
  }
  return {};
}

unsigned short HttpServer::localPort() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

std::string HttpServer::run() {
  for (;;) {
    auto connection = std::make_unique<Connection>(Connection{impl_->io, tcp::socket(*impl_->io)});
    beast::error_code ec;
    impl_->acceptor.accept(connection->socket, ec);
    if (impl_->stopping) {
      return "server stopped";
    }
    if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
        ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
      // Passing shortages: let some connections end, then accept again.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (ec) {
      return "accept: " + ec.message();
    }
    try {
      std::thread(serveConnection, std::move(connection), impl_->handler).detach();
    } catch (const std::system_error&) {
      // No thread to be had: this connection is dropped, the next one may fare better.
    }
  }
}

void HttpServer::stop() {
  impl_->stopping = true;
  // Wakes the blocking accept without touching the acceptor object from this thread.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
}
