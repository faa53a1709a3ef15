// The panel's own small HTTP request and reply types, so that routing and the pages stay free
// of the HTTP library and can be tested without a socket.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct HttpRequest {
  std::string method; // as sent, e.g. "GET"
  std::string target; // raw request target: path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (names compare case-insensitively); empty when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // The target's path and its query (without the "?").
  std::string_view path() const;
  std::string_view query() const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  void setHeader(std::string_view name, std::string_view value);
  // The first header of that name (case-insensitive); empty when absent.
  std::string header(std::string_view name) const;
};

inline constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
inline constexpr std::string_view kPlainType = "text/plain; charset=utf-8";

// A reply of `body` with the given Content-Type.
HttpResponse textReply(std::string_view content_type, std::string body);
