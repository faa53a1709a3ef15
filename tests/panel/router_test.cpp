// Path cleaning and route matching, as tables of targets and where they end up.
#include "panel/router.hpp"

#include <gtest/gtest.h>

namespace {

// A ".." takes away the name before it, so "/a/b/../c/" loses b and becomes "/a/c/"; at the root
// there is nothing left to take, so "/../.." ends at "/". The result starts with a slash even
// where the input does not, as with "log" and the empty path.
TEST(CleanPath, RemovesDoubledSlashesAndDotSegmentsKeepingTheTrailingSlash) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/log/", "/log/"},
      {"//log", "/log"},
      {"/log//x", "/log/x"},
      {"/./log/", "/log/"},
      {"/log/./", "/log/"},
      {"/log/..", "/"},
      {"/a/b/../c/", "/a/c/"},
      {"/../..", "/"},
      {"/..//config/", "/config/"},
      {"/a/.../b", "/a/.../b"}, // "..." is an ordinary name
      {"log", "/log"},
  };
  for (const auto& [path, clean] : cases) {
    EXPECT_EQ(cleanPath(path), clean) << "path: " << path;
  }
}

// The panel's five routes with handlers that answer their own name.
class PanelRoutes : public ::testing::Test {
protected:
  PanelRoutes() {
    for (const char* pattern : {"/style.css", "/ajax.js", "/", "/log/", "/config/"}) {
      // The pattern is captured by value: the loop variable is gone when the handler runs, while
      // the literal it points to lives as long as the program.
      router.add(pattern, [pattern](const HttpRequest&) {
        HttpResponse reply;
        reply.body = pattern;
        return reply;
      });
    }
  }
  HttpResponse get(std::string target, std::string method = "GET") const {
    HttpRequest request;
    request.method = std::move(method);
    request.target = std::move(target);
    return router.serve(request);
  }
  Router router;
};

// A pattern ending in a slash takes its whole subtree, one without takes just itself. Where two
// fit, the longer wins: "/log/a/b/" fits both "/" and "/log/" and goes to "/log/".
TEST_F(PanelRoutes, MatchesExactAssetsSubtreesAndTheCatchAll) {
  const std::pair<const char*, const char*> cases[] = {
      {"/style.css", "/style.css"},
      {"/style.css?v=1", "/style.css"}, // the query plays no part
      {"/ajax.js?v=3", "/ajax.js"},
      {"/style.css/", "/"}, // assets match only their exact path
      {"/ajax.jsx", "/"},
      {"/", "/"},
      {"/?ajax=1", "/"},
      {"/favicon.ico", "/"},
      {"/nothing/here", "/"},
      {"/log/", "/log/"},
      {"/log/?ajax=1", "/log/"},
      {"/log/anything", "/log/"},
      {"/log/a/b/", "/log/"},
      {"/logs", "/"},
      {"/config/", "/config/"},
      {"/config/x", "/config/"},
      {"/Config/", "/"}, // paths are case-sensitive
  };
  for (const auto& [target, route] : cases) {
    HttpResponse reply = get(target);
    EXPECT_EQ(reply.status, 200) << target;
    EXPECT_EQ(reply.body, route) << "target: " << target;
  }
}

// Only the path before the "?" is cleaned, and the query is put back as it came:
// "//log/./x/../?q=1" has its path cleaned to "/log/" and ends as "/log/?q=1". "/log" is clean
// already but redirects because the pattern "/log/" exists, whereas "/logs" falls to "/".
TEST_F(PanelRoutes, RedirectsUnslashedAndUncleanPathsKeepingTheQuery) {
  const std::pair<const char*, const char*> cases[] = {
      {"/log", "/log/"},
      {"/config", "/config/"},
      {"/log?ajax=1", "/log/?ajax=1"},
      {"//log", "/log/"}, // cleaned and slashed in one step
      {"//log/", "/log/"},
      {"/log/./x", "/log/x"},
      {"/log/../config/", "/config/"},
      {"//log/./x/../?q=1", "/log/?q=1"},
      {"/a//b", "/a/b"},
      {"//", "/"},
      {"/./style.css?v=1", "/style.css?v=1"},
      {"", "/"},
  };
  for (const auto& [target, location] : cases) {
    HttpResponse reply = get(target);
    EXPECT_EQ(reply.status, 301) << "target: " << target;
    EXPECT_EQ(reply.header("Location"), location) << "target: " << target;
  }
}

TEST_F(PanelRoutes, EveryMethodReachesTheHandler) {
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "OPTIONS", "HEAD", "BREW"}) {
    EXPECT_EQ(get("/ajax.js", method).body, "/ajax.js") << method;
    EXPECT_EQ(get("/log/x", method).body, "/log/") << method;
  }
  // The redirect does not depend on the method either: a POST to the unslashed path gets the same
  // 301.
  EXPECT_EQ(get("/log", "POST").status, 301);
}

TEST(Router, WithoutACatchAllAnUnknownPathIsNotFound) {
  Router router;
  // With no "/" pattern nothing covers "/other"; in the fixture above, "/" would take it.
  router.add("/log/", [](const HttpRequest&) { return HttpResponse{}; });
  HttpRequest request;
  request.method = "GET";
  request.target = "/other";
  EXPECT_EQ(router.serve(request).status, 404);
}

} // namespace
