// What the open hands to the session: the relay's byte stream, TCP or TLS over TCP. Private to
// ws_open.cpp and ws_session.cpp, which are the only files that pay for Asio's TLS headers.
#pragma once

#include "link/ws_session.hpp"
#include "link/ws_settings.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

// ws:// uses the stream's lower layer only. The TLS context is made per connection, so the
// trust store is read as it is at each open.
struct WsTransport {
  explicit WsTransport(boost::asio::io_context& io) : stream(io, tls_context) {}
  boost::asio::ssl::context tls_context{boost::asio::ssl::context::tls_client};
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream;
  bool secure = false;

  boost::asio::ip::tcp::socket& socket() { return stream.next_layer(); }

  template <class Handler>
  void asyncReadSome(boost::asio::mutable_buffer buffer, Handler&& handler) {
    if (secure) {
      stream.async_read_some(buffer, std::forward<Handler>(handler));
    } else {
      socket().async_read_some(buffer, std::forward<Handler>(handler));
    }
  }

  template <class Handler>
  void asyncWriteSome(boost::asio::const_buffer buffer, Handler&& handler) {
    if (secure) {
      stream.async_write_some(buffer, std::forward<Handler>(handler));
    } else {
      socket().async_write_some(buffer, std::forward<Handler>(handler));
    }
  }

  template <class Handler> void asyncWrite(boost::asio::const_buffer buffer, Handler&& handler) {
    if (secure) {
      boost::asio::async_write(stream, buffer, std::forward<Handler>(handler));
    } else {
      boost::asio::async_write(socket(), buffer, std::forward<Handler>(handler));
    }
  }

  void drop() {
    boost::system::error_code ignored;
    socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }
};

// Makes the session over an upgraded `transport` (`early_bytes` came with the upgrade answer and
// are the first of the WebSocket stream) and gives it to `hand_over`. The session begins to read
// the relay's bytes, and to answer its pings, on a later turn of the loop than anything that
// `hand_over` posts: the authentication message goes out before anything the relay said is
// looked at.
void startWsSession(boost::asio::io_context& io, std::shared_ptr<WsTransport> transport,
                    const WsSettings& settings, std::string subprotocol,
                    std::string_view early_bytes,
                    const std::function<void(std::shared_ptr<WsSession>)>& hand_over);
