// A plain HTTP/1.1 server, one thread per connection, that hands each request to one function.
#pragma once

#include "panel/http_message.hpp"

#include <functional>
#include <memory>
#include <string>

using RequestHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpServer {
public:
  explicit HttpServer(RequestHandler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port and listens; an empty host listens on every interface. Returns the error
  // text, naming the address and the cause, or empty on success.
  std::string listen(const std::string& host, const std::string& port);
  // The port actually bound (useful after listening on port "0").
  unsigned short localPort() const;
  // Accepts connections until accepting fails or stop() is called; returns why it ended.
  std::string run();
  // Makes run() return; connections already open are served to their end.
  void stop();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
