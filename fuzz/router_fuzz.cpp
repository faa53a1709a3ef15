// Fuzzes the panel's routing of request targets: every cleaned path is rooted and clean, and a
// redirect always stays on this server and lands on a page in one step.
#include "panel/router.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool isClean(std::string_view path) {
  return path.starts_with('/') && path.find("//") == std::string_view::npos &&
         path.find("/./") == std::string_view::npos &&
         path.find("/../") == std::string_view::npos && !path.ends_with("/.") &&
         !path.ends_with("/..");
}

// The panel's own routes.
const Router& panelRouter() {
  static const Router router = [] {
    Router routes;
    for (const char* pattern : {"/style.css", "/ajax.js", "/", "/log/", "/config/"}) {
      routes.add(pattern, [](const HttpRequest&) { return HttpResponse{}; });
    }
    return routes;
  }();
  return router;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);

  const std::string clean = cleanPath(target);
  if (!isClean(clean) || cleanPath(clean) != clean) {
    std::abort();
  }

  const Router& router = panelRouter();
  const Router::Match match = router.match(target);
  if (match.location.empty()) {
    // "/" takes whatever no other route takes.
    if (match.handler == nullptr) {
      std::abort();
    }
    return 0;
  }
  // A Location starting with "//" would send the browser to another host.
  const std::string_view location = match.location;
  const std::string_view location_path = location.substr(0, location.find('?'));
  if (!isClean(location_path) || location.starts_with("//")) {
    std::abort();
  }
  const Router::Match next = router.match(location);
  if (!next.location.empty() || next.handler == nullptr) {
    std::abort();
  }
  return 0;
}
