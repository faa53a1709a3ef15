// Header look-ups and target splitting for the panel's request and reply types.
#include "panel/http_message.hpp"

#include "shell/ascii_case.hpp"

#include <algorithm>

namespace {

// The result points into the list itself, so null means absent while a header sent with an empty
// value still yields a pointer; hasHeader() depends on that difference. It holds only until the
// list changes.
template <class Headers>
const std::string* findHeader(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringAsciiCase(key, name)) {
      return &value;
    }
  }
  return nullptr;
}

} // namespace

std::string HttpRequest::header(std::string_view name) const {
  const std::string* value = findHeader(headers, name);
  return value ? *value : std::string();
}

bool HttpRequest::hasHeader(std::string_view name) const {
  return findHeader(headers, name) != nullptr;
}

// The view borrows from target, so it must not outlive the request. Without a "?", find gives npos
// and substr keeps the whole target.
std::string_view HttpRequest::path() const {
  std::string_view whole = target;
  return whole.substr(0, whole.find('?'));
}

std::string_view HttpRequest::query() const {
  std::string_view whole = target;
  size_t mark = whole.find('?');
  // "/log/?ajax=1" gives "ajax=1". Without the npos check, npos + 1 would wrap to 0 and return the
  // path as the query.
  return mark == std::string_view::npos ? std::string_view() : whole.substr(mark + 1);
}

// Replaces the first match in place, keeping the name as first spelled, and appends only when
// there is none.
void HttpResponse::setHeader(std::string_view name, std::string_view value) {
  for (auto& [key, current] : headers) {
    if (equalsIgnoringAsciiCase(key, name)) {
      current = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

std::string HttpResponse::header(std::string_view name) const {
  const std::string* value = findHeader(headers, name);
  return value ? *value : std::string();
}

HttpResponse textReply(std::string_view content_type, std::string body) {
  HttpResponse reply;
  reply.setHeader("Content-Type", content_type);
  reply.body = std::move(body);
  return reply;
}
