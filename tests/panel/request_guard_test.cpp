// The DNS rebinding and cross-site checks, and that the panel's own requests pass them.
#include "panel/panel_site.hpp"
#include "panel/request_guard.hpp"
#include "panel_fixture.hpp"

namespace {

// Checks the two gates in front of the panel, first as plain functions and then through the whole
// site. hostAllowed() compares a Host header with the configured host, and originAllowed() judges
// a request by its method, Origin, Referer and Host. The tables pair inputs with the expected
// verdict. The PanelSiteGuard tests then send full requests to PanelSite::handle() and look for a
// 403 or the normal reply.
TEST(HostAllowed, OnlyAddressLiteralsLocalhostAndTheConfiguredHost) {
  // Port and letter case do not matter, but a name has to match as a whole:
  // "localhost.evil.example" begins with an allowed name and is refused. Address literals pass
  // whatever the configured host is, because DNS rebinding depends on a name that the browser has
  // to resolve.
  struct Case {
    const char* host_header;
    const char* panel_host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:40009", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"192.168.1.20:40009", "127.0.0.1", true}, // any address literal
      {"[::1]:40009", "127.0.0.1", true},
      {"[fe80::1]", "", true},
      {"localhost:40009", "127.0.0.1", true},
      {"LocalHost", "127.0.0.1", true},
      {"printbox.lan:40009", "printbox.lan", true},
      {"PrintBox.lan", "printbox.lan", true},
      {"", "127.0.0.1", true}, // no browser leaves it out
      {"evil.example:40009", "127.0.0.1", false},
      {"evil.example", "", false},
      {"localhost.evil.example", "127.0.0.1", false},
      {"127.0.0.1.evil.example", "127.0.0.1", false},
      {"printbox.lan.evil", "printbox.lan", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hostAllowed(c.host_header, c.panel_host), c.allowed)
        << c.host_header << " with panel host " << c.panel_host;
  }
}

TEST(OriginAllowed, PostsOnlyFromThePanelsOwnOrigins) {
  // Scheme, host and port all have to match, so localhost is refused on port 40010, with https,
  // and without a port, which means 80. The GET and OPTIONS rows show that a foreign Origin does
  // not stop those methods.
  struct Case {
    const char* method;
    const char* header; // "Origin", "Referer" or "" for none
    const char* value;
    bool allowed;
  } cases[] = {
      {"POST", "Origin", "http://127.0.0.1:40009", true},
      {"POST", "Origin", "http://localhost:40009", true},
      {"POST", "Origin", "http://[::1]:40009", true},
      {"POST", "Origin", "http://printbox.lan:40009", true},
      {"POST", "Origin", "HTTP://LOCALHOST:40009", true},
      {"POST", "Origin", "http://evil.example", false},
      {"POST", "Origin", "http://localhost:40010", false},
      {"POST", "Origin", "http://localhost", false},
      {"POST", "Origin", "https://localhost:40009", false},
      {"POST", "Origin", "null", false},
      {"POST", "Origin", "", false},
      {"POST", "Referer", "http://localhost:40009/config/", true},
      {"POST", "Referer", "http://127.0.0.1:40009", true},
      {"POST", "Referer", "http://127.0.0.1:40009?x", true},
      {"POST", "Referer", "http://evil.example/page?http://localhost:40009/", false},
      {"POST", "Referer", "http://localhost:40009.evil.example/", false},
      {"POST", "", "", true}, // neither header: not a browser's cross-site post
      {"GET", "Origin", "http://evil.example", true},
      {"OPTIONS", "Origin", "http://evil.example", true},
  };
  for (const Case& c : cases) {
    HttpRequest request;
    request.method = c.method;
    request.target = "/";
    // No header at all and an Origin with an empty value are different cases: the first passes,
    // the second is refused.
    if (*c.header) {
      request.headers.emplace_back(c.header, c.value);
    }
    // A Referer counts only up to the end of its origin, at the first "/" or "?". That is why an
    // allowed address inside the query of a foreign page does not help, and why
    // "localhost:40009.evil.example" is not taken for port 40009.
    EXPECT_EQ(originAllowed(request, "printbox.lan", "40009"), c.allowed)
        << c.method << " " << c.header << ": " << c.value;
  }
}

// A panel on every interface opened at the machine's LAN address: its own posts come from that
// address, which no configured name covers.
TEST(OriginAllowed, APostFromTheAddressInItsOwnHostHeaderIsSameOrigin) {
  struct Case {
    const char* host;
    const char* header; // "Origin" or "Referer"
    const char* value;
    bool allowed;
  } cases[] = {
      {"192.0.2.2:47811", "Origin", "http://192.0.2.2:47811", true},
      {"192.0.2.2:47811", "Referer", "http://192.0.2.2:47811/config/", true},
      {"[fe80::1]:47811", "Origin", "http://[fe80::1]:47811", true},
      {"192.0.2.2", "Origin", "http://192.0.2.2", true},              // port 80, left out of both
      {"192.0.2.2:47811", "Origin", "http://192.0.2.3:47811", false}, // another address
      {"192.0.2.2:47811", "Origin", "http://192.0.2.2:47812", false},
      {"192.0.2.2:47811", "Origin", "https://192.0.2.2:47811", false},
      {"192.0.2.2:47811", "Origin", "http://192.0.2.2:47811/", false},
      {"192.0.2.2:47811", "Origin", "http://evil.example", false},
      {"192.0.2.2:47811", "Referer", "http://evil.example/?http://192.0.2.2:47811", false},
      {"evil.example:47811", "Origin", "http://evil.example:47811", false}, // a rebound name
      {"", "Origin", "http://", false},
  };
  for (const Case& c : cases) {
    HttpRequest request;
    request.method = "POST";
    request.target = "/config/";
    if (*c.host) {
      request.headers.emplace_back("Host", c.host);
    }
    request.headers.emplace_back(c.header, c.value);
    // The configured host is empty here, so no configured name can let a row pass. The row without
    // a port passes although the panel port is 47811, so its match comes from the Host header.
    EXPECT_EQ(originAllowed(request, "", "47811"), c.allowed)
        << "Host " << c.host << ", " << c.header << ": " << c.value;
  }
}

TEST(OriginAllowed, AnOriginWinsOverAReferer) {
  HttpRequest request;
  request.method = "POST";
  // This Referer would pass on its own, so the refusal shows that it does not make up for a
  // foreign Origin.
  request.headers = {{"Origin", "http://evil.example"}, {"Referer", "http://localhost:40009/"}};
  EXPECT_FALSE(originAllowed(request, "127.0.0.1", "40009"));
}

// The given headers are added behind the Content-Type that request() sets for a non-empty body.
// Each call builds a new PanelSite, so what lasts from one request to the next lies in the
// fixture's context.
class PanelSiteGuard : public PanelFixture {
protected:
  void SetUp() override { setUpPanel(); }
  HttpResponse send(std::string method, std::string target, std::string body,
                    std::vector<std::pair<std::string, std::string>> headers) {
    HttpRequest req = request(std::move(method), std::move(target), std::move(body));
    for (auto& header : headers) {
      req.headers.push_back(std::move(header));
    }
    PanelSite site(*context);
    return site.handle(req);
  }
};

TEST_F(PanelSiteGuard, RefusesForeignHostsAndForeignPostsWithoutActing) {
  HttpResponse rebound = send("GET", "/log/?ajax=1", "", {{"Host", "evil.example:40009"}});
  EXPECT_EQ(rebound.status, 403);
  // The poll reply for this target contains the key "error", so its absence shows that no log
  // reply was sent along with the 403.
  EXPECT_EQ(rebound.body.find("error"), std::string::npos);

  // The Host is acceptable here, which leaves the foreign Origin as the reason for the refusal.
  HttpResponse cross_site = send("POST", "/", "ajax=1&action=stop",
                                 {{"Host", "127.0.0.1:40009"}, {"Origin", "http://evil.example"}});
  EXPECT_EQ(cross_site.status, 403);
  EXPECT_EQ(client->snapshot().status(), "init"); // the link was not touched
}

TEST_F(PanelSiteGuard, ThePanelsOwnRequestsPass) {
  // A page opened as localhost polls the configured address across origins.
  HttpResponse poll = send("POST", "/", "ajax=1&action=status",
                           {{"Host", "127.0.0.1:40009"}, {"Origin", "http://localhost:40009"}});
  EXPECT_EQ(poll.status, 200);
  EXPECT_TRUE(poll.body.starts_with("{\"status\":\"init\""));

  // There is no Origin in this post, so the Referer decides.
  HttpResponse form =
      send("POST", "/config/", "action=none",
           {{"Host", "127.0.0.1:40009"}, {"Referer", "http://127.0.0.1:40009/config/"}});
  EXPECT_EQ(form.status, 200);

  HttpResponse log = send("GET", "/log/?ajax=1", "", {{"Host", "localhost:40009"}});
  EXPECT_EQ(log.status, 200);

  HttpResponse style = send("GET", "/style.css?v=1", "", {{"Host", "[::1]:40009"}});
  EXPECT_EQ(style.status, 200);
  // The complete header list is compared, so an additional header would fail the test as well.
  EXPECT_EQ(style.headers,
            (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/css"}}));
  EXPECT_NE(style.body.find("--color-primary: #3c5a9a;"), std::string::npos);

  // A post with neither Origin nor Referer gets through, and the script is served for POST too.
  HttpResponse script = send("POST", "/ajax.js", "", {{"Host", "localhost"}});
  EXPECT_EQ(script.headers, (std::vector<std::pair<std::string, std::string>>{
                                {"Content-Type", "application/javascript"}}));
  EXPECT_TRUE(script.body.find("function HTTPRequest(url)") != std::string::npos);
}

} // namespace
