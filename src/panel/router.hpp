// The panel's path router: exact paths, subtrees ending in "/", "/" for everything else, and
// permanent redirects to the clean or slashed form of a path.
#pragma once

#include "panel/http_message.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The clean form of a URL path: rooted, no empty, "." or ".." segments; a trailing slash kept.
std::string cleanPath(std::string_view path);

class Router {
public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  // A pattern ending in "/" takes its whole subtree; any other pattern only that exact path.
  void add(std::string pattern, Handler handler);

  // Where a request target goes: a handler, or a redirect to `location`; neither when no
  // pattern matches (no "/" route).
  struct Match {
    const Handler* handler = nullptr;
    std::string location; // set for a 301
  };
  Match match(std::string_view target) const;

  // Runs the matching handler or answers the redirect; 404 when nothing matches.
  HttpResponse serve(const HttpRequest& request) const;

private:
  struct Route {
    std::string pattern;
    Handler handler;
  };
  const Route* exact(std::string_view path) const;
  std::vector<Route> routes_;
};
