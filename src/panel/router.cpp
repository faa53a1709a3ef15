// Path cleaning, route matching and the redirects that go with them.
#include "panel/router.hpp"

#include "shell/html_escape.hpp"

namespace {

HttpResponse movedPermanently(const HttpRequest& request, const std::string& location) {
  HttpResponse reply;
  reply.status = 301;
  reply.setHeader("Location", location);
  // Browsers ignore it, but a body lets a plain client follow the link by hand.
  if (request.method == "GET" || request.method == "HEAD") {
    reply.setHeader("Content-Type", kHtmlType);
    // The location contains path and query text from the request, so it is escaped before it goes
    // into the markup.
    reply.body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  }
  return reply;
}

} // namespace

std::string cleanPath(std::string_view path) {
  // The segments serve as a stack of views into `path`: "/a/./b//../c/" pushes a and b, drops b at
  // "..", pushes c and ends as "/a/c/".
  std::vector<std::string_view> segments;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      // At the root ".." has nothing to remove and is ignored, so "/../x" becomes "/x".
      if (!segments.empty()) {
        segments.pop_back();
      }
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    // After the last segment `end` is path.size(), so `start` passes it and the loop stops.
    start = end + 1;
  }
  std::string clean;
  for (std::string_view segment : segments) {
    clean += '/';
    clean += segment;
  }
  if (clean.empty()) {
    return "/";
  }
  if (path.ends_with('/')) {
    clean += '/';
  }
  return clean;
}

void Router::add(std::string pattern, Handler handler) {
  // Match holds pointers into this vector, and growing it can move the routes, so a Match must not
  // be kept across an add().
  routes_.push_back({std::move(pattern), std::move(handler)});
}

const Router::Route* Router::exact(std::string_view path) const {
  for (const Route& route : routes_) {
    // When a pattern was added twice, the first one registered is found.
    if (route.pattern == path) {
      return &route;
    }
  }
  return nullptr;
}

Router::Match Router::match(std::string_view target) const {
  size_t mark = target.find('?');
  std::string_view path = target.substr(0, mark);
  // The query is split off with its "?" and never cleaned, so "/../" inside it survives, and both
  // redirects can append it as it is.
  std::string query_part(mark == std::string_view::npos ? "" : target.substr(mark));

  Match result;
  std::string clean = cleanPath(path);
  // "/log" when only "/log/" is registered: send the browser to the subtree.
  if (!exact(clean) && exact(clean + "/")) {
    result.location = clean + "/" + query_part;
    return result;
  }
  if (clean != path) {
    result.location = clean + query_part;
    return result;
  }
  // The exact pattern first, then the longest subtree that holds the path.
  if (const Route* route = exact(clean)) {
    result.handler = &route->handler;
    return result;
  }
  size_t best_length = 0;
  for (const Route& route : routes_) {
    // For "/log/x" both "/" (length 1) and "/log/" (length 5) fit, and the longer one wins
    // whatever the order of registration.
    if (route.pattern.ends_with('/') && clean.starts_with(route.pattern) &&
        route.pattern.size() > best_length) {
      best_length = route.pattern.size();
      result.handler = &route.handler;
    }
  }
  return result;
}

HttpResponse Router::serve(const HttpRequest& request) const {
  Match found = match(request.target);
  // A redirect leaves the handler null, so it has to be tested before the 404 case.
  if (!found.location.empty()) {
    return movedPermanently(request, found.location);
  }
  if (found.handler == nullptr) {
    HttpResponse reply = textReply(kPlainType, "404 page not found\n");
    reply.status = 404;
    return reply;
  }
  return (*found.handler)(request);
}
