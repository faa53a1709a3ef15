// A plain HTTP/1.1 server on one event loop that hands each request to one function, run on a
// few handler threads.
#pragma once

#include "panel/http_message.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

using RequestHandler = std::function<HttpResponse(const HttpRequest&)>;

// What one client may cost the server. Past a time limit the connection is closed.
struct HttpServerSettings {
  // The whole request header, from its first byte (from the accept for a new connection).
  std::chrono::milliseconds header_timeout{10'000};
  // The whole body, from the end of its header, and at least `body_min_rate` bytes a second
  // once `body_rate_grace` has passed, so that a trickled 10 MB form is cut off early.
  std::chrono::milliseconds body_timeout{60'000};
  std::size_t body_min_rate = std::size_t{8} * 1024;
  std::chrono::milliseconds body_rate_grace{5'000};
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idle_timeout{60'000};
  // Writing a reply to a client that does not read it.
  std::chrono::milliseconds reply_timeout{60'000};
  // Reading away the rest of a refused request, so that the client sees the refusal before the
  // close (unread data would turn the close into a reset).
  std::chrono::milliseconds drain_timeout{1'000};
  // Connections open at once: a new one closes the oldest idle one, or is closed itself.
  std::size_t max_connections = 1024;
  // Request bytes (bodies, and receive buffers past their first 16 KB) held across all
  // connections; a request that would pass it gets 503.
  std::size_t request_budget = std::size_t{64} * 1024 * 1024;
  // Threads for the handlers, made on demand and ended after `handler_idle` without work.
  std::size_t handler_threads = 4;
  std::chrono::milliseconds handler_idle{5'000};
};

class HttpServer {
public:
  explicit HttpServer(RequestHandler handler, HttpServerSettings settings = {});
  // Waits for handlers still running; run() must have returned.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port and listens; an empty host listens on every interface. Returns the error
  // text, naming the address and the cause, or empty on success.
  std::string listen(const std::string& host, const std::string& port);
  // The port actually bound (useful after listening on port "0").
  unsigned short localPort() const;
  // Serves connections on the calling thread until accepting fails or stop() is called;
  // returns why it ended.
  std::string run();
  // Makes run() return: accepting ends and every connection is closed. May be called from any
  // thread; a handler still running finishes, and its reply is dropped.
  void stop();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
