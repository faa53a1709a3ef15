// The test client on Beast's response parser, reading with its own time limit: the socket's
// receive timeout cannot bound Asio's blocking reads, which wait again after it.
#include "http_test_client.hpp"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// True when `fd` has something to read (data, end of stream or an error) before `deadline`.
bool readableBefore(int fd, Clock::time_point deadline) {
  // Only an interrupted poll() goes round again. The time left is worked out afresh from the
  // deadline, so repeated signals cannot stretch the wait.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd entry{fd, POLLIN, 0};
    // After the deadline the time left is negative, and poll() would take that as "wait without
    // limit"; 0 makes it check once and return.
    int ready = ::poll(&entry, 1, static_cast<int>(std::max<long>(left.count(), 0)));
    if (ready > 0) {
      return true;
    }
    if (ready == 0 || errno != EINTR) {
      return false;
    }
  }
}

} // namespace

// io comes before socket because the socket is built on it and must be destroyed first. The buffer
// outlives a single read(): when two replies arrive together, the bytes of the second stay in it
// for the next call.
struct TestHttpConnection::Impl {
  asio::io_context io;
  tcp::socket socket{io};
  boost::beast::flat_buffer buffer;
  bool connected = false;
};

TestHttpConnection::TestHttpConnection(unsigned short port, const std::string& address)
    : impl_(std::make_unique<Impl>()) {
  boost::system::error_code ec;
  impl_->socket.connect(tcp::endpoint(asio::ip::make_address(address, ec), port), ec);
  impl_->connected = !ec;
}

// Defined here because unique_ptr needs the complete Impl to delete it.
TestHttpConnection::~TestHttpConnection() = default;

bool TestHttpConnection::connected() const {
  return impl_->connected;
}

bool TestHttpConnection::send(std::string_view raw) {
  boost::system::error_code ec;
  // asio::write() goes on until all bytes are handed over or an error occurs, so a partial send
  // never counts as success.
  asio::write(impl_->socket, asio::buffer(raw.data(), raw.size()), ec);
  return !ec;
}

std::optional<TestReply> TestHttpConnection::read(bool head) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // A reply to HEAD may announce a Content-Length with no body behind it; without the skip the
  // parser would wait for those bytes.
  parser.skip(head);
  auto deadline = Clock::now() + kReplyLimit;
  boost::system::error_code ec;
  // Non-blocking only while reading: a read that would wait hands back to the bounded poll.
  impl_->socket.non_blocking(true, ec);
  for (;;) {
    // The parser and the buffer keep their state between rounds, so a read that stopped at
    // would_block goes on where it left off.
    http::read(impl_->socket, impl_->buffer, parser, ec);
    if (ec != asio::error::would_block) {
      break;
    }
    if (!readableBefore(impl_->socket.native_handle(), deadline)) {
      // ec still holds would_block here, so the caller also gets nullopt below.
      ADD_FAILURE() << "no reply and no close within " << kReplyLimit.count() << " ms";
      break;
    }
  }
  boost::system::error_code ignored;
  // send() relies on a blocking socket. The separate error code keeps the outcome of the read in
  // ec.
  impl_->socket.non_blocking(false, ignored);
  if (ec) {
    return std::nullopt;
  }
  const auto& response = parser.get();
  TestReply reply;
  reply.status = static_cast<int>(response.result_int());
  for (const auto& field : response) {
    std::string name(field.name_string());
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    // emplace() keeps the first value when a header is repeated.
    reply.headers.emplace(name, std::string(field.value()));
  }
  reply.body = response.body();
  reply.keep_alive = response.keep_alive();
  return reply;
}

bool TestHttpConnection::closedByServer(std::chrono::milliseconds limit) {
  int fd = impl_->socket.native_handle();
  // Bytes left in the buffer were sent by the server and not yet read as a reply, so they rule out
  // a plain close.
  if (impl_->buffer.size() != 0 || !readableBefore(fd, Clock::now() + limit)) {
    return false;
  }
  char byte = 0;
  // 0 is the end of the stream. A reset counts as well, since closing a socket with unread input
  // can produce one; a received byte gives false.
  ssize_t received = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  return received == 0 || (received < 0 && errno == ECONNRESET);
}

std::optional<TestReply> httpRequest(unsigned short port, std::string_view method,
                                     std::string_view target, std::string_view extra_headers,
                                     std::string_view body) {
  TestHttpConnection connection(port);
  if (!connection.connected()) {
    return std::nullopt;
  }
  // extra_headers must end in "\r\n", because Content-Length follows it directly. That header is
  // sent even for an empty body, as 0.
  std::string raw = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                    std::string(extra_headers) + "Content-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + std::string(body);
  if (!connection.send(raw)) {
    return std::nullopt;
  }
  return connection.read(method == "HEAD");
}
