// The link through an HTTP proxy: a real WSClient whose environment names the test proxy, and a
// relay called relay.test, a name only the proxy resolves. The tunnel carries ws:// and wss://
// (verified against the relay's name); refusals fail the open with the proxy's answer; the
// credentials go to the proxy and nowhere else; NO_PROXY and loopback relays go direct.
#include "link/relay_protocol.hpp"
#include "link/ws_client.hpp"
#include "support/output_capture.hpp"
#include "support/relay_config.hpp"
#include "support/test_ca.hpp"
#include "support/test_proxy.hpp"
#include "support/test_relay.hpp"

#include <csignal>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>

namespace {

using namespace std::chrono_literals;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;

// No printed or logged line shows any of `secrets` (the proxy's user, password, Basic token).
void expectNoLineShows(const CapturedOutput& out, const std::vector<std::string>& secrets) {
  for (const auto* lines : {&out.printed, &out.logged}) {
    for (const std::string& line : *lines) {
      for (const std::string& secret : secrets) {
        EXPECT_THAT(line, Not(HasSubstr(secret))) << "a proxy credential is shown";
      }
    }
  }
}

class RelayProxy : public testing::Test {
protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(TestCa::shared().ok()) << TestCa::shared().error;
    ::setenv("SSL_CERT_FILE", TestCa::shared().ca_file.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  // A link whose environment holds `variables`; it stops after its first failed open.
  std::unique_ptr<WSClient> link(std::map<std::string, std::string> variables) {
    WSClient::Options options;
    options.ws_settings.environment = [variables](const char* name) -> std::optional<std::string> {
      const auto found = variables.find(name);
      return found == variables.end() ? std::nullopt : std::optional(found->second);
    };
    options.ws_settings.open_timeout = 10s;
    auto made = std::make_shared<WSClient*>(nullptr);
    options.reconnect_wait = [made](std::chrono::milliseconds) {
      (*made)->stop(); // on the link thread: the loop ends instead of trying again
      return std::chrono::milliseconds(0);
    };
    options.on_message = [](std::string_view, const std::function<void()>& done) { done(); };
    auto client = std::make_unique<WSClient>(Config{}, options);
    *made = client.get();
    return client;
  }
};

TEST_F(RelayProxy, TheRelayIsReachedThroughTheTunnelByTheNameOnlyTheProxyKnows) {
  const TestCa& ca = TestCa::shared();
  for (const bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "wss://" : "ws://");
    TestRelay relay(secure ? TestRelay::Options{.tls = true,
                                                .cert_file = ca.relay_test_cert,
                                                .key_file = ca.relay_test_key}
                           : TestRelay::Options{});
    TestProxy proxy({.hosts = {{"relay.test", "127.0.0.1"}}, .user = "shop", .password = "s3cr%t"});
    const std::string proxy_url = "http://shop:s3cr%25t@127.0.0.1:" + std::to_string(proxy.port());
    auto agent = link({{secure ? "HTTPS_PROXY" : "http_proxy", proxy_url}});
    LiveConfig live(relayConfig("relay.test", relay.port(), secure));
    OutputCapture capture;
    agent->start(live);
    auto session = relay.accept(10s);
    ASSERT_TRUE(session);
    const auto auth = session->readFrame();
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->payload, authMessage("acme", "1", "", ""));
    EXPECT_THAT(session->request(), HasSubstr("Host: relay.test:" + std::to_string(relay.port())));
    session->sendClose(1000);
    ASSERT_TRUE(agent->waitForLoopEnd(10s));
    const CapturedOutput out = capture.finish();

    const std::string target = "relay.test:" + std::to_string(relay.port());
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0], "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                                       "\r\nProxy-Authorization: Basic c2hvcDpzM2NyJXQ=\r\n\r\n");
    EXPECT_THAT(out.printed, Contains(" -> Connected to server"));
    expectNoLineShows(out, {"shop", "s3cr", "c2hvcDpzM2NyJXQ="});
  }
}

TEST_F(RelayProxy, AProxyThatRefusesOrHangsUpFailsTheOpenWithItsAnswer) {
  struct Case {
    const char* name;
    TestProxy::Options options;
    std::string credentials; // in the variable's address, before the host
    std::string answer;      // after "proxy http://127.0.0.1:PORT"
  };
  const Case cases[] = {
      {"other credentials asked for",
       {.hosts = {{"relay.test", "127.0.0.1"}}, .user = "shop", .password = "x"},
       "clerk:pa55w0rd@",
       " answered 407 Proxy Authentication Required"},
      {"hangs up", {.close_without_answer = true}, "", " closed the connection without answering"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestProxy proxy(c.options);
    auto agent = link(
        {{"HTTPS_PROXY", "http://" + c.credentials + "127.0.0.1:" + std::to_string(proxy.port())}});
    LiveConfig live(relayConfig("relay.test", 443, true));
    OutputCapture capture;
    agent->start(live);
    ASSERT_TRUE(agent->waitForLoopEnd(10s));
    const CapturedOutput out = capture.finish();
    ASSERT_GE(out.printed.size(), 4u);
    EXPECT_EQ(out.printed[1], "Error open socket: wss://relay.test:443/ws/");
    EXPECT_EQ(out.printed[2], "proxy " + proxy.url() + c.answer);
    EXPECT_EQ(out.logged, std::vector<std::string>{"Error open socket: wss://relay.test:443/ws/"});
    if (!c.credentials.empty()) {
      ASSERT_EQ(proxy.requests().size(), 1u);
      // "clerk:pa55w0rd" in Base64: the token really went to the proxy, and nowhere else.
      EXPECT_THAT(proxy.requests()[0], HasSubstr("Basic Y2xlcms6cGE1NXcwcmQ=\r\n"));
      expectNoLineShows(out, {"clerk", "pa55w0rd", "Y2xlcms6cGE1NXcwcmQ="});
    }
  }
}

TEST_F(RelayProxy, AnUnreachableProxyOrAnUnusableVariableFailsTheOpen) {
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(unusedLoopbackPort());
  const std::pair<std::string, std::string> cases[] = {
      {nowhere, "cannot connect to proxy " + nowhere + ": Connection refused"},
      {"socks5://user:pw@proxy.example:1080", "HTTPS_PROXY is not a usable proxy address"},
  };
  for (const auto& [variable, error] : cases) {
    SCOPED_TRACE(variable);
    auto agent = link({{"HTTPS_PROXY", variable}});
    LiveConfig live(relayConfig("relay.test", 443, true));
    OutputCapture capture;
    agent->start(live);
    ASSERT_TRUE(agent->waitForLoopEnd(10s));
    const CapturedOutput out = capture.finish();
    ASSERT_GE(out.printed.size(), 3u);
    EXPECT_THAT(out.printed[2], HasSubstr(error));
    EXPECT_THAT(out.printed[2], Not(HasSubstr("pw@")));
  }
}

// NO_PROXY names the relay, and a loopback relay is never proxied: the agent dials itself, and
// the proxy hears nothing.
TEST_F(RelayProxy, NoProxyAndLoopbackGoDirect) {
  TestProxy proxy({.hosts = {{"relay.test", "127.0.0.1"}}});
  TestRelay relay;
  {
    auto agent = link({{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "example.com, .test"}});
    LiveConfig live(relayConfig("relay.test", relay.port(), false));
    OutputCapture capture;
    agent->start(live);
    ASSERT_TRUE(agent->waitForLoopEnd(10s));
    const CapturedOutput out = capture.finish();
    ASSERT_GE(out.printed.size(), 3u);
    EXPECT_THAT(out.printed[2], HasSubstr("cannot resolve relay.test")) << "dialled directly";
  }
  {
    auto agent = link({{"HTTP_PROXY", proxy.url()}});
    LiveConfig live(relayConfig("127.0.0.1", relay.port(), false));
    agent->start(live);
    auto session = relay.accept(10s);
    ASSERT_TRUE(session);
    session->sendClose(1000);
    ASSERT_TRUE(agent->waitForLoopEnd(10s));
  }
  EXPECT_TRUE(proxy.requests().empty());
}

} // namespace
