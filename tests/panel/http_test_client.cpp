// The test client on Beast's response parser.
#include "http_test_client.hpp"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <sys/socket.h>
#include <sys/time.h>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct TestHttpConnection::Impl {
  asio::io_context io;
  tcp::socket socket{io};
  boost::beast::flat_buffer buffer;
  bool connected = false;
};

TestHttpConnection::TestHttpConnection(unsigned short port) : impl_(std::make_unique<Impl>()) {
  boost::system::error_code ec;
  impl_->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  impl_->connected = !ec;
  // A server that never answers fails the test instead of hanging it.
  timeval timeout{20, 0};
  setsockopt(impl_->socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

TestHttpConnection::~TestHttpConnection() = default;

bool TestHttpConnection::connected() const {
  return impl_->connected;
}

bool TestHttpConnection::send(std::string_view raw) {
  boost::system::error_code ec;
  asio::write(impl_->socket, asio::buffer(raw.data(), raw.size()), ec);
  return !ec;
}

std::optional<TestReply> TestHttpConnection::read(bool head) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  parser.skip(head);
  boost::system::error_code ec;
  http::read(impl_->socket, impl_->buffer, parser, ec);
  if (ec) {
    return std::nullopt;
  }
  const auto& response = parser.get();
  TestReply reply;
  reply.status = static_cast<int>(response.result_int());
  for (const auto& field : response) {
    std::string name(field.name_string());
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    reply.headers.emplace(name, std::string(field.value()));
  }
  reply.body = response.body();
  reply.keep_alive = response.keep_alive();
  return reply;
}

bool TestHttpConnection::closedByServer() {
  char byte = 0;
  boost::system::error_code ec;
  impl_->socket.read_some(asio::buffer(&byte, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

std::optional<TestReply> httpRequest(unsigned short port, std::string_view method,
                                     std::string_view target, std::string_view extra_headers,
                                     std::string_view body) {
  TestHttpConnection connection(port);
  if (!connection.connected()) {
    return std::nullopt;
  }
  std::string raw = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                    std::string(extra_headers) + "Content-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + std::string(body);
  if (!connection.send(raw)) {
    return std::nullopt;
  }
  return connection.read(method == "HEAD");
}
