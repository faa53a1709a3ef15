// WSClient against the test relay: authentication, delivery, the reconnect rules, the backoff
// and its printed form, stop and start from other threads at every stage of the loop (open,
// link, print job, wait) and in every order, and every printed and logged text.
#include "link/relay_protocol.hpp"
#include "link/ws_client.hpp"
#include "support/get_within.hpp"
#include "support/output_capture.hpp"
#include "support/relay_config.hpp"
#include "support/test_relay.hpp"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <csignal>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>
#include <utility>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Contains;
using testing::ElementsAre;
using testing::Not;

const std::string kConnecting = "Connnecting... (watch out for sockets that are already in use!)";

class WSClientTest : public testing::Test {
protected:
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }

  static Config relayConfig(std::uint16_t port) {
    Config conf = ::relayConfig("127.0.0.1", port, false);
    conf.Id = "7";
    conf.Auth.User = "ann";
    conf.Auth.API_key = "k&y";
    return conf;
  }

  // Records the waits between attempts and waits `wait_for_real` instead; records messages
  // (after calling `done`), and holds each one's `done` while `hold_messages` is set.
  WSClient::Options recordingOptions() {
    WSClient::Options options;
    options.reconnect_wait = [this](std::chrono::milliseconds delay) {
      std::function<void()> hook;
      const std::string status(client_under_test ? client_under_test->snapshot().status() : "");
      {
        std::lock_guard lock(mu);
        waits.push_back(delay);
        statuses_in_wait.push_back(status);
        hook = on_wait;
        changed.notify_all();
      }
      if (hook) {
        hook();
      }
      return wait_for_real;
    };
    options.on_message = [this](std::string_view message, std::function<void()> done) {
      std::unique_lock lock(mu);
      if (hold_messages) {
        messages.emplace_back(message);
        changed.notify_all();
        held_done = std::move(done);
        return;
      }
      lock.unlock();
      // The link must not read on inside this call: `message` still lies in its read buffer
      // (an address sanitizer build catches a read of it after the buffer moved).
      done();
      lock.lock();
      messages.emplace_back(message);
      changed.notify_all();
    };
    options.on_applied = [this](std::string_view request) {
      std::lock_guard lock(mu);
      applied.emplace_back(request);
      changed.notify_all();
    };
    // A connection lasts as long as the test says.
    options.now = [this] { return Clock::time_point(std::chrono::milliseconds(now_ms.load())); };
    options.ws_settings.close_wait = 2s;
    return options;
  }

  bool waitForApplied(std::string_view request, std::size_t count) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 10s, [&] {
      return static_cast<std::size_t>(std::count(applied.begin(), applied.end(), request)) >= count;
    });
  }
  // Lets the message whose `done` is held go on; messages are no longer held after it.
  void releaseHeldMessage() {
    std::function<void()> done;
    {
      std::lock_guard lock(mu);
      done = std::move(held_done);
      hold_messages = false;
    }
    ASSERT_TRUE(done);
    done();
  }

  bool waitForMessages(std::size_t count) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 10s, [&] { return messages.size() >= count; });
  }
  bool waitForWaits(std::size_t count) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 10s, [&] { return waits.size() >= count; });
  }

  static bool waitForStatus(const WSClient& client, std::string_view status) {
    for (int k = 0; k < 1000; ++k) {
      if (client.snapshot().status() == status) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Accepts the link's next connection and checks its authentication message.
  std::unique_ptr<RelaySession> acceptAuthenticated(TestRelay& from,
                                                    const std::string& account = "acme") {
    auto session = from.accept();
    EXPECT_TRUE(session);
    if (!session) {
      return session;
    }
    const auto auth = session->readFrame();
    EXPECT_TRUE(auth);
    if (auth) {
      EXPECT_EQ(auth->opcode, kOpText);
      EXPECT_TRUE(auth->fin);
      EXPECT_TRUE(auth->masked);
      EXPECT_EQ(auth->payload, authMessage(account, "7", "ann", "k&y"));
    }
    return session;
  }
  std::unique_ptr<RelaySession> acceptAuthenticated() { return acceptAuthenticated(relay); }

  std::vector<std::chrono::milliseconds> recordedWaits() {
    std::lock_guard lock(mu);
    return waits;
  }

  TestRelay relay;
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> messages;
  std::vector<std::chrono::milliseconds> waits;
  std::vector<std::string> statuses_in_wait; // of client_under_test, when set
  const WSClient* client_under_test = nullptr;
  std::function<void()> on_wait; // runs on the link thread
  std::chrono::milliseconds wait_for_real{0};
  bool hold_messages = false;
  std::function<void()> held_done;
  std::vector<std::string> applied; // "start" and "stop" requests, as the link applied them
  std::atomic<long long> now_ms{0}; // the link's clock
};

TEST_F(WSClientTest, AuthenticatesDeliversAndEndsOnANormalClosure) {
  LiveConfig live(relayConfig(relay.port()));
  WSClient client(live.snapshot(), recordingOptions());
  OutputCapture capture;
  client.start(live);
  EXPECT_EQ(client.snapshot().status(), "connecting") << "set before start() returns";
  auto session = acceptAuthenticated();
  ASSERT_TRUE(session);
  EXPECT_TRUE(waitForStatus(client, "connected"));
  session->sendText("{\"Head\":{\"status\":1}}");
  session->sendBinary("binary alike");
  ASSERT_TRUE(waitForMessages(2));
  session->sendClose(1000);
  ASSERT_TRUE(client.waitForLoopEnd(10s));
  const CapturedOutput output = capture.finish();

  EXPECT_THAT(messages, ElementsAre("{\"Head\":{\"status\":1}}", "binary alike"));
  EXPECT_EQ(client.snapshot().status(), "error");
  EXPECT_TRUE(recordedWaits().empty());
  EXPECT_THAT(output.printed, ElementsAre(kConnecting, " -> Connected to server",
                                          "Connection closed. Status: StatusNormalClosure"));
  EXPECT_THAT(output.logged,
              ElementsAre("Connected to server", "Connection error. Status: StatusNormalClosure."));
}

// The relay asks us to come back when it goes away (1001), fails inside (1011), restarts (1012),
// is overloaded (1013) or cannot reach its upstream (1014); a connection that broke is retried
// too. Every other close ends the link, its neighbours included.
TEST_F(WSClientTest, ClosesThatAskToComeBackReconnectTheOthersEndTheLink) {
  struct Case {
    const char* name;
    std::function<void(RelaySession&)> end;
    bool reconnects;
    const char* status_name;
  };
  const auto closeWith = [](int code) {
    return [code](RelaySession& s) { s.sendClose(static_cast<std::uint16_t>(code), "bye"); };
  };
  const Case cases[] = {
      {"going away", closeWith(1001), true, "StatusGoingAway"},
      {"internal error", closeWith(1011), true, "StatusInternalError"},
      {"service restart", closeWith(1012), true, "StatusServiceRestart"},
      {"try again later", closeWith(1013), true, "StatusTryAgainLater"},
      {"bad gateway", closeWith(1014), true, "StatusBadGateway"},
      {"dropped", [](RelaySession& s) { s.drop(); }, true, "StatusCode(-1)"},
      {"normal", closeWith(1000), false, "StatusNormalClosure"},
      {"policy", closeWith(1008), false, "StatusPolicyViolation"},
      {"mandatory extension", closeWith(1010), false, "StatusMandatoryExtension"},
      {"TLS handshake, not for the wire", closeWith(1015), false, "StatusCode(-1)"},
      {"4000", closeWith(4000), false, "StatusCode(4000)"},
      {"empty close", [](RelaySession& s) { s.sendEmptyClose(); }, false, "StatusNoStatusRcvd"},
      {"too big", [](RelaySession& s) { s.sendText(std::string(32769, 'x')); }, false,
       "StatusCode(-1)"},
      {"invalid code", closeWith(999), false, "StatusCode(-1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      waits.clear();
      statuses_in_wait.clear();
    }
    LiveConfig live(relayConfig(relay.port()));
    WSClient client(live.snapshot(), recordingOptions());
    client_under_test = &client;
    OutputCapture capture;
    client.start(live);
    auto first = acceptAuthenticated();
    ASSERT_TRUE(first);
    ASSERT_TRUE(waitForStatus(client, "connected"));
    c.end(*first);
    if (c.reconnects) {
      auto second = acceptAuthenticated();
      ASSERT_TRUE(second);
      ASSERT_TRUE(waitForStatus(client, "connected"));
      second->sendClose(1000);
    }
    ASSERT_TRUE(client.waitForLoopEnd(10s));
    client_under_test = nullptr;
    const CapturedOutput output = capture.finish();
    EXPECT_EQ(client.snapshot().status(), "error");
    EXPECT_THAT(output.printed,
                Contains("Connection closed. Status: " + std::string(c.status_name)));
    EXPECT_THAT(output.logged,
                Contains("Connection error. Status: " + std::string(c.status_name) + "."));
    const auto recorded = recordedWaits();
    if (c.reconnects) {
      ASSERT_EQ(recorded.size(), 1u);
      EXPECT_GE(recorded[0], 2000ms);
      EXPECT_LE(recorded[0], 2999ms);
      EXPECT_THAT(output.printed, Contains(formatReconnectDelay(recorded[0])));
      std::lock_guard lock(mu);
      EXPECT_THAT(statuses_in_wait, ElementsAre("error"));
      EXPECT_EQ(std::count(output.printed.begin(), output.printed.end(), kConnecting), 2);
    } else {
      EXPECT_TRUE(recorded.empty());
      EXPECT_FALSE(relay.accept(200ms)) << "no new connection";
    }
  }
}

TEST_F(WSClientTest, FailedOpensBackOffAndRetryUntilStopped) {
  const std::uint16_t port = unusedLoopbackPort();
  LiveConfig live(relayConfig(port));
  WSClient client(live.snapshot(), recordingOptions());
  on_wait = [&] {
    EXPECT_EQ(client.snapshot().status(), "connecting") << "the status during the wait";
    if (recordedWaits().size() == 7) {
      client.stop(); // from the link thread itself
      EXPECT_EQ(client.snapshot().status(), "stopped");
    }
  };
  OutputCapture capture;
  client.start(live);
  ASSERT_TRUE(client.waitForLoopEnd(30s));
  const CapturedOutput output = capture.finish();

  const auto recorded = recordedWaits();
  ASSERT_EQ(recorded.size(), 7u);
  EXPECT_GE(recorded[0], 2000ms);
  EXPECT_LE(recorded[0], 2999ms);
  for (std::size_t k = 1; k < 4; ++k) {
    EXPECT_GE(recorded[k], 2 * recorded[k - 1]) << k;
    EXPECT_LE(recorded[k], 2 * recorded[k - 1] + 999ms) << k;
  }
  EXPECT_EQ(recorded[4], recorded[3]);
  EXPECT_EQ(recorded[6], recorded[3]);
  EXPECT_EQ(client.snapshot().status(), "stopped");

  const std::string address = "ws://127.0.0.1:" + std::to_string(port) + "/ws/";
  ASSERT_EQ(output.printed.size(), 7u * 4);
  for (std::size_t k = 0; k < 7; ++k) {
    EXPECT_EQ(output.printed[4 * k], kConnecting);
    EXPECT_EQ(output.printed[4 * k + 1], "Error open socket: " + address);
    EXPECT_FALSE(output.printed[4 * k + 2].empty()) << "the failure's description";
    EXPECT_EQ(output.printed[4 * k + 3], formatReconnectDelay(recorded[k]));
  }
  EXPECT_EQ(std::count(output.logged.begin(), output.logged.end(), "Error open socket: " + address),
            7);
}

// A relay that takes the connection and never answers the upgrade: the open fails at its
// (shortened) limit like any failed open, and the loop waits and tries again.
TEST_F(WSClientTest, HangingOpenFailsAtItsLimitAndIsRetried) {
  HandshakeReply silent;
  silent.silent = true;
  relay.setReply(silent);
  LiveConfig live(relayConfig(relay.port()));
  WSClient::Options options = recordingOptions();
  options.ws_settings.open_timeout = 500ms;
  WSClient client(live.snapshot(), options);
  OutputCapture capture;
  const auto started = Clock::now();
  client.start(live);
  auto hung = relay.accept();
  ASSERT_TRUE(hung);
  ASSERT_TRUE(waitForWaits(1));
  EXPECT_GE(Clock::now() - started, 450ms);
  relay.setReply({});
  auto session = acceptAuthenticated();
  ASSERT_TRUE(session);
  session->sendClose(1000);
  ASSERT_TRUE(client.waitForLoopEnd(10s));
  const CapturedOutput output = capture.finish();
  ASSERT_GE(output.printed.size(), 4u);
  EXPECT_EQ(output.printed[1], "Error open socket: " + relay.url());
  EXPECT_EQ(output.printed[2].rfind("timed out after 500 ms waiting for the handshake answer", 0),
            0u)
      << output.printed[2];
  EXPECT_EQ(output.printed[3], formatReconnectDelay(recordedWaits()[0]));
}

TEST(WSClientDelay, PrintedAsSecondsWithoutTrailingZeros) {
  const std::pair<int, const char*> cases[] = {
      {2341, "2.341s"}, {4700, "4.7s"}, {16000, "16s"},     {2050, "2.05s"},
      {2001, "2.001s"}, {2000, "2s"},   {30985, "30.985s"}, {16010, "16.01s"},
  };
  for (const auto& [millis, text] : cases) {
    EXPECT_EQ(formatReconnectDelay(std::chrono::milliseconds(millis)), text);
  }
}

TEST_F(WSClientTest, EmptyAccountIsRefusedButTheAddressAndIdentityAreTaken) {
  Config conf = relayConfig(relay.port());
  WSClient client(conf, recordingOptions());
  conf.Account = "";
  conf.Id = "42";
  LiveConfig live(conf);
  OutputCapture capture;
  client.start(live);
  const CapturedOutput output = capture.finish();
  const std::string line = "Account name empty. Not starting. Check " + conf_file_path + ".";
  EXPECT_THAT(output.printed, ElementsAre(line));
  EXPECT_THAT(output.logged, ElementsAre(line));
  const WSClient::State state = client.snapshot();
  EXPECT_EQ(state.status(), "error");
  EXPECT_FALSE(linkLoopRuns(state.state));
  EXPECT_EQ(state.server_addr, relay.url());
  EXPECT_EQ(state.account, "");
  EXPECT_EQ(state.id, "42");
  EXPECT_FALSE(relay.accept(200ms));
}

TEST_F(WSClientTest, SecondStartWhileConnectedOrWaitingChangesNothing) {
  LiveConfig live(relayConfig(relay.port()));
  wait_for_real = 60s; // the wait after the going-away close lasts until stopped
  WSClient client(live.snapshot(), recordingOptions());
  client.start(live);
  auto first = acceptAuthenticated();
  ASSERT_TRUE(waitForStatus(client, "connected"));
  live.update([](Config& conf) { conf.Account = "other"; });
  client.start(live); // returns at once
  EXPECT_EQ(client.snapshot().account, "acme");

  // While the loop waits after a going-away close the status is "error", yet no second loop.
  first->sendClose(1001);
  ASSERT_TRUE(waitForWaits(1));
  ASSERT_TRUE(waitForStatus(client, "error"));
  EXPECT_TRUE(linkLoopRuns(client.snapshot().state));
  client.start(live);
  EXPECT_EQ(client.snapshot().account, "acme");
  EXPECT_EQ(client.snapshot().status(), "error");
  EXPECT_FALSE(relay.accept(300ms));
  client.stop();
  ASSERT_TRUE(client.waitForLoopEnd(5s));
}

// A stop during the wait after a close that asks us to come back ends the wait and the loop; a
// start then dials at once with the identity it is given, as a configuration save does.
TEST_F(WSClientTest, StopEndsTheWaitAfterAComeBackCloseAndARestartTakesTheNewIdentity) {
  for (const std::uint16_t code : {1001, 1013}) {
    SCOPED_TRACE(code);
    {
      std::lock_guard lock(mu);
      waits.clear();
    }
    LiveConfig live(relayConfig(relay.port()));
    wait_for_real = 60s;
    WSClient client(live.snapshot(), recordingOptions());
    OutputCapture capture;
    client.start(live);
    auto first = acceptAuthenticated();
    ASSERT_TRUE(first);
    first->sendClose(code, "restarting");
    ASSERT_TRUE(waitForWaits(1));

    const auto started = Clock::now();
    client.stop();
    EXPECT_LT(Clock::now() - started, 2s) << "the wait is not sat out";
    EXPECT_EQ(client.snapshot().status(), "stopped");
    ASSERT_TRUE(client.waitForLoopEnd(5s));
    EXPECT_FALSE(relay.accept(300ms)) << "no attempt after the stop";

    live.update([](Config& conf) { conf.Account = "renamed"; });
    client.start(live);
    auto second = acceptAuthenticated(relay, "renamed");
    ASSERT_TRUE(second);
    second->sendClose(1000);
    ASSERT_TRUE(client.waitForLoopEnd(10s));
    const CapturedOutput output = capture.finish();
    EXPECT_EQ(std::count(output.printed.begin(), output.printed.end(), kConnecting), 2);
  }
}

// Whatever the relay answers to the stop's close, even a close that otherwise asks us to come
// back, the link ends "stopped", with no wait and no new connection.
TEST_F(WSClientTest, StopDuringAReadClosesWith1000AndLeavesStopped) {
  struct Case {
    int answer; // the relay's close code; 0: no answer
    const char* name;
  };
  const Case cases[] = {
      {1000, "StatusNormalClosure"},
      {1001, "StatusGoingAway"},
      {1012, "StatusServiceRestart"},
      {0, "StatusCode(-1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool relay_answers = c.answer != 0;
    LiveConfig live(relayConfig(relay.port()));
    WSClient::Options options = recordingOptions();
    options.ws_settings.close_wait = 1500ms;
    WSClient client(live.snapshot(), options);
    OutputCapture capture;
    client.start(live);
    auto session = acceptAuthenticated();
    ASSERT_TRUE(waitForStatus(client, "connected"));
    const auto started = Clock::now();
    auto stopping = std::async(std::launch::async, [&] { client.stop(); });
    const auto close = session->readFrame();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, kOpClose);
    EXPECT_EQ(close->payload, "\x03\xE8");
    if (relay_answers) {
      session->sendClose(static_cast<std::uint16_t>(c.answer));
    }
    getWithin(stopping, 5s, "stop()");
    const auto took = Clock::now() - started;
    if (relay_answers) {
      EXPECT_LT(took, 1400ms);
    } else {
      EXPECT_GE(took, 1400ms) << "stop waits for the relay's answer up to the close wait";
      EXPECT_LT(took, 2500ms) << "and no longer";
    }
    ASSERT_TRUE(client.waitForLoopEnd(5s));
    const CapturedOutput output = capture.finish();
    EXPECT_EQ(client.snapshot().status(), "stopped");
    const std::string name = c.name;
    EXPECT_THAT(output.printed, Contains("Connection closed. Status: " + name));
    EXPECT_THAT(output.logged, Contains("Connection error. Status: " + name + "."));
    EXPECT_TRUE(recordedWaits().empty());
    EXPECT_FALSE(relay.accept(200ms));
    client.stop(); // nothing left to stop
    EXPECT_EQ(client.snapshot().status(), "stopped");
  }
}

// The relay keeps the TCP connection and never answers the upgrade: a stop ends the open at
// once, and a start right after dials again and connects.
TEST_F(WSClientTest, DisconnectDuringAHangingOpenThenConnectDialsAgainAtOnce) {
  HandshakeReply silent;
  silent.silent = true;
  relay.setReply(silent);
  LiveConfig live(relayConfig(relay.port()));
  WSClient client(live.snapshot(), recordingOptions());
  OutputCapture capture;
  client.start(live);
  auto hung = relay.accept();
  ASSERT_TRUE(hung);

  const auto started = Clock::now();
  client.stop();
  EXPECT_EQ(client.snapshot().status(), "stopped");
  EXPECT_TRUE(hung->waitForDisconnect()) << "the half-open connection is dropped";
  relay.setReply({});
  client.start(live);
  auto session = acceptAuthenticated();
  ASSERT_TRUE(session);
  EXPECT_LT(Clock::now() - started, 1s) << "dialled again within a second";
  EXPECT_TRUE(waitForStatus(client, "connected"));
  session->sendClose(1000);
  ASSERT_TRUE(client.waitForLoopEnd(5s));
  const CapturedOutput output = capture.finish();
  EXPECT_THAT(output.printed, Not(Contains("Error open socket: " + relay.url())))
      << "a stopped open is no failure";
  EXPECT_TRUE(recordedWaits().empty());
}

// The link stays answerable while a job is being printed: a stop closes it with 1000 at once,
// and the loop ends once the job is done.
TEST_F(WSClientTest, StopDuringALongPrintJobStillClosesWith1000) {
  LiveConfig live(relayConfig(relay.port()));
  hold_messages = true;
  WSClient client(live.snapshot(), recordingOptions());
  client.start(live);
  auto session = acceptAuthenticated();
  ASSERT_TRUE(session);
  session->sendText("a long job");
  ASSERT_TRUE(waitForMessages(1));
  session->sendPing("still there?");
  const auto pong = session->readFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->payload, "still there?") << "pings are answered during the job";

  auto stopping = std::async(std::launch::async, [&] { client.stop(); });
  const auto close = session->readFrame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, kOpClose);
  EXPECT_EQ(close->payload, "\x03\xE8");
  session->sendClose(1000);
  getWithin(stopping, 3s, "stop()");
  EXPECT_EQ(client.snapshot().status(), "stopped");
  EXPECT_TRUE(linkLoopRuns(client.snapshot().state)) << "the job is still being printed";

  std::function<void()> done;
  {
    std::lock_guard lock(mu);
    done = std::move(held_done);
  }
  ASSERT_TRUE(done);
  done(); // on this thread: the link thread picks the next read up by itself
  ASSERT_TRUE(client.waitForLoopEnd(5s));
  EXPECT_EQ(client.snapshot().status(), "stopped");
}

TEST_F(WSClientTest, NewStartAfterTheLoopEndedDialsTheNewAddress) {
  LiveConfig live(relayConfig(relay.port()));
  WSClient client(live.snapshot(), recordingOptions());
  EXPECT_EQ(client.snapshot().status(), "init");
  client.start(live);
  acceptAuthenticated()->sendClose(4000);
  ASSERT_TRUE(client.waitForLoopEnd(5s));

  TestRelay moved;
  live.update([&](Config& conf) { conf.Server.Port = std::to_string(moved.port()); });
  client.start(live);
  auto session = moved.accept();
  ASSERT_TRUE(session);
  EXPECT_EQ(client.snapshot().server_addr, moved.url());
  session->sendClose(1000);
  ASSERT_TRUE(client.waitForLoopEnd(5s));
}

// A stop that comes during a print job returns once the close is over, while the loop still
// finishes the job: a start then (a configuration save's restart) follows the ending loop
// instead of being lost.
TEST_F(WSClientTest, StartRightAfterStopFollowsTheEndingLoop) {
  LiveConfig live(relayConfig(relay.port()));
  hold_messages = true;
  WSClient client(live.snapshot(), recordingOptions());
  client.start(live);
  auto first = acceptAuthenticated();
  ASSERT_TRUE(first);
  first->sendText("job");
  ASSERT_TRUE(waitForMessages(1));
  auto stopping = std::async(std::launch::async, [&] { client.stop(); });
  ASSERT_TRUE(first->readFrame());
  first->sendClose(1000);
  getWithin(stopping, 3s, "stop()");
  ASSERT_TRUE(linkLoopRuns(client.snapshot().state));

  client.start(live);
  EXPECT_EQ(client.snapshot().status(), "connecting");
  EXPECT_FALSE(relay.accept(200ms)) << "not while the old loop runs";
  releaseHeldMessage();
  auto second = acceptAuthenticated();
  ASSERT_TRUE(second) << "the start that came during the old loop's ending was lost";
  EXPECT_TRUE(waitForStatus(client, "connected"));
  second->sendClose(1000);
  ASSERT_TRUE(client.waitForLoopEnd(5s));
}

// Disconnect and Connect pressed together (two tabs, or a save's restart beside a Disconnect):
// the presses land while the first Disconnect waits for the relay to answer its close, in the
// order the table gives. The link ends up as the last press asked, shows it, and still obeys
// the next press.
TEST_F(WSClientTest, LastPressWinsWhateverLandsDuringAStopsClose) {
  struct Case {
    const char* name;
    std::vector<bool> presses_after_stop; // true: Connect, false: Disconnect
  };
  const Case cases[] = {
      {"stop, start", {true}},
      {"stop, start, stop", {true, false}},
      {"stop, start, stop, start", {true, false, true}},
      {"stop, stop", {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveConfig live(relayConfig(relay.port()));
    WSClient client(live.snapshot(), recordingOptions());
    client.start(live);
    auto first = acceptAuthenticated();
    ASSERT_TRUE(first);
    ASSERT_TRUE(waitForStatus(client, "connected"));

    {
      std::lock_guard lock(mu);
      applied.clear();
    }
    std::vector<std::future<void>> stops;
    stops.push_back(std::async(std::launch::async, [&] { client.stop(); }));
    const auto close = first->readFrame();
    ASSERT_TRUE(close);
    ASSERT_EQ(close->opcode, kOpClose);
    // The relay holds its answer: every press below lands during the stop's close wait. Each
    // is seen applied before the next is made, so the order is the table's.
    std::size_t stops_made = 1;
    for (const bool connect : c.presses_after_stop) {
      if (connect) {
        client.start(live);
        EXPECT_EQ(client.snapshot().status(), "connecting");
      } else {
        stops.push_back(std::async(std::launch::async, [&] { client.stop(); }));
        ASSERT_TRUE(waitForApplied("stop", ++stops_made));
        EXPECT_EQ(client.snapshot().status(), "stopped");
      }
    }
    first->sendClose(1000);
    for (auto& stopping : stops) {
      getWithin(stopping, 3s, "stop()");
    }

    const bool connect_last = c.presses_after_stop.back();
    if (!connect_last) {
      ASSERT_TRUE(client.waitForLoopEnd(5s));
      EXPECT_EQ(client.snapshot().status(), "stopped");
      EXPECT_FALSE(relay.accept(300ms)) << "no attempt after the last Disconnect";
      client.start(live);
    }
    auto second = acceptAuthenticated();
    ASSERT_TRUE(second) << "Connect was lost";
    ASSERT_TRUE(waitForStatus(client, "connected")) << "the link runs and must show it";

    // Disconnect still works on the link that came back.
    auto stopping = std::async(std::launch::async, [&] { client.stop(); });
    const auto second_close = second->readFrame();
    ASSERT_TRUE(second_close);
    EXPECT_EQ(second_close->opcode, kOpClose);
    second->sendClose(1000);
    getWithin(stopping, 3s, "stop()");
    ASSERT_TRUE(client.waitForLoopEnd(5s));
    EXPECT_EQ(client.snapshot().status(), "stopped");
  }
}

// An open whose failure is decided just as a stop arrives: the stop's cancel comes too late, and
// the failure reaches the loop after the stop. It is no failure to report, and no wait follows
// that would hold back the next start.
TEST_F(WSClientTest, AnOpenThatFailsAsAStopArrivesIsNoFailure) {
  // An open that has failed already: its cancel finds nothing left to end.
  struct FailedOpening : WsOpening {
    void cancel() override {}
  };
  LiveConfig live(relayConfig(relay.port()));
  wait_for_real = 60s;
  WSClient::Options options = recordingOptions();
  std::promise<WsOpenHandler> first_open;
  boost::asio::io_context* link_io = nullptr;
  bool first = true; // on the link thread
  options.open = [&](boost::asio::io_context& io, const std::string& url,
                     const WsSettings& settings,
                     WsOpenHandler handler) -> std::shared_ptr<WsOpening> {
    if (first) {
      first = false;
      link_io = &io;
      first_open.set_value(std::move(handler));
      return std::make_shared<FailedOpening>();
    }
    return openWsSession(io, url, kSubprotocol, settings, std::move(handler));
  };
  WSClient client(live.snapshot(), options);
  OutputCapture capture;
  client.start(live);
  auto opened = first_open.get_future();
  WsOpenHandler failed = getWithin(opened, 5s, "the first open");

  client.stop();
  EXPECT_EQ(client.snapshot().status(), "stopped");
  boost::asio::post(*link_io, [failed] { failed({nullptr, "connection refused", false}); });
  const auto started = Clock::now();
  client.start(live);
  auto session = acceptAuthenticated();
  ASSERT_TRUE(session) << "the start was held back";
  EXPECT_LT(Clock::now() - started, 2s);
  ASSERT_TRUE(waitForStatus(client, "connected"));
  session->sendClose(1000);
  ASSERT_TRUE(client.waitForLoopEnd(5s));
  const CapturedOutput output = capture.finish();
  EXPECT_THAT(output.printed, Not(Contains("Error open socket: " + relay.url())));
  EXPECT_THAT(output.logged, Not(Contains("Error open socket: " + relay.url())));
  EXPECT_TRUE(recordedWaits().empty());
}

// A relay that is overloaded or restarting (1011 to 1014) right after each open: the waits go
// on growing from one open to the next, up to 16 to 31 s, as after failed opens. After a link
// that served a minute such a close is followed by a short wait again, and a going-away close
// (1001) always starts the waits afresh.
TEST_F(WSClientTest, ClosesOfAnOverloadedRelayLetTheWaitsGrowUntilTheLinkServedAMinute) {
  struct Close {
    std::uint16_t code;
    std::chrono::seconds served; // how long the link was up before the close
  };
  const Close closes[] = {{1013, 0s}, {1013, 1s},  {1011, 0s}, {1014, 59s},
                          {1013, 0s}, {1012, 60s}, {1013, 0s}, {1001, 0s}};
  LiveConfig live(relayConfig(relay.port()));
  WSClient client(live.snapshot(), recordingOptions());
  OutputCapture capture;
  client.start(live);
  for (const Close& close : closes) {
    auto session = acceptAuthenticated();
    ASSERT_TRUE(session);
    now_ms += std::chrono::milliseconds(close.served).count();
    session->sendClose(close.code, "busy");
    ASSERT_TRUE(session->waitForDisconnect());
  }
  ASSERT_TRUE(waitForWaits(std::size(closes)));
  client.stop();
  ASSERT_TRUE(client.waitForLoopEnd(5s));
  const CapturedOutput output = capture.finish();

  const auto w = recordedWaits();
  ASSERT_GE(w.size(), std::size(closes));
  const auto grown = [](std::chrono::milliseconds before, std::chrono::milliseconds after) {
    return after >= 2 * before && after <= 2 * before + 999ms;
  };
  const auto fresh = [](std::chrono::milliseconds wait) { return wait >= 2s && wait <= 2999ms; };
  EXPECT_TRUE(fresh(w[0])) << w[0].count();
  EXPECT_TRUE(grown(w[0], w[1])) << "1013 after 1 s: " << w[1].count();
  EXPECT_TRUE(grown(w[1], w[2])) << "1011: " << w[2].count();
  EXPECT_TRUE(grown(w[2], w[3])) << "1014 after 59 s: " << w[3].count();
  EXPECT_EQ(w[4], w[3]) << "the waits stop growing at the fifth";
  EXPECT_GE(w[4], 16s);
  EXPECT_TRUE(fresh(w[5])) << "1012 after a minute of service: " << w[5].count();
  EXPECT_TRUE(grown(w[5], w[6])) << "1013: " << w[6].count();
  EXPECT_TRUE(fresh(w[7])) << "1001: " << w[7].count();
  for (std::size_t k = 0; k < std::size(closes); ++k) {
    EXPECT_THAT(output.printed, Contains(formatReconnectDelay(w[k])));
  }
}

// The link's end is shown as soon as the socket says so, while a job is in hand: the status
// (and with it the panel and systemd) says "error" at once. The messages that came before the
// end are still handled, in order, and the next open waits for them.
TEST_F(WSClientTest, TheEndShowsWhileAJobIsInHandAndTheNextOpenWaitsForIt) {
  struct Case {
    const char* name;
    std::function<void(RelaySession&)> end;
    bool reconnects;
    const char* status_name;
  };
  const Case cases[] = {
      {"going away", [](RelaySession& s) { s.sendClose(1001); }, true, "StatusGoingAway"},
      {"dropped", [](RelaySession& s) { s.drop(); }, true, "StatusCode(-1)"},
      {"closed for good", [](RelaySession& s) { s.sendClose(4000); }, false, "StatusCode(4000)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      messages.clear();
      waits.clear();
      hold_messages = true;
    }
    LiveConfig live(relayConfig(relay.port()));
    WSClient client(live.snapshot(), recordingOptions());
    OutputCapture capture;
    client.start(live);
    auto first = acceptAuthenticated();
    ASSERT_TRUE(first);
    first->sendText("job 1");
    ASSERT_TRUE(waitForMessages(1));
    first->sendText("job 2"); // read ahead behind the job in hand
    c.end(*first);
    EXPECT_TRUE(waitForStatus(client, "error")) << "still shown connected";
    EXPECT_TRUE(linkLoopRuns(client.snapshot().state));
    EXPECT_FALSE(relay.accept(300ms)) << "dialled again while a job was in hand";

    releaseHeldMessage();
    ASSERT_TRUE(waitForMessages(2));
    if (c.reconnects) {
      auto second = acceptAuthenticated();
      ASSERT_TRUE(second);
      ASSERT_TRUE(waitForStatus(client, "connected"));
      second->sendClose(1000);
    }
    ASSERT_TRUE(client.waitForLoopEnd(10s));
    const CapturedOutput output = capture.finish();
    std::lock_guard lock(mu);
    EXPECT_THAT(messages, ElementsAre("job 1", "job 2"));
    const std::string closed = "Connection closed. Status: " + std::string(c.status_name);
    EXPECT_EQ(std::count(output.printed.begin(), output.printed.end(), closed), 1);
    EXPECT_EQ(waits.size(), c.reconnects ? 1u : 0u);
    EXPECT_EQ(std::count(output.printed.begin(), output.printed.end(), kConnecting),
              c.reconnects ? 2 : 1);
  }
}

// Whatever a handler on the link thread throws costs the connection, not the process: it is said
// once, and the link goes on as after a drop, with a message handler in a fit state.
TEST_F(WSClientTest, SomethingThrownOnTheLinkThreadCostsTheConnectionNotTheProcess) {
  struct Case {
    const char* name;
    bool from_another_handler; // else from the message's own handler
  };
  const Case cases[] = {
      {"thrown by the message's handler", false},
      {"thrown by another handler while a job is in hand", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex here;
    std::condition_variable handled_changed;
    std::vector<std::string> handled;
    std::function<void()> job_done;
    boost::asio::io_context* link_io = nullptr;
    WSClient::Options options = recordingOptions();
    options.open = [&](boost::asio::io_context& io, const std::string& url,
                       const WsSettings& settings, WsOpenHandler handler) {
      link_io = &io;
      return openWsSession(io, url, kSubprotocol, settings, std::move(handler));
    };
    options.on_message = [&](std::string_view message, std::function<void()> done) {
      if (message == "boom") {
        throw std::runtime_error("boom");
      }
      std::lock_guard lock(here);
      handled.emplace_back(message);
      handled_changed.notify_all();
      if (message == "job") {
        job_done = std::move(done); // in hand until the test says
        return;
      }
      boost::asio::post(*link_io, std::move(done));
    };
    const auto handledCount = [&](std::size_t count) {
      std::unique_lock lock(here);
      return handled_changed.wait_for(lock, 10s, [&] { return handled.size() >= count; });
    };
    {
      std::lock_guard lock(mu);
      waits.clear();
    }
    LiveConfig live(relayConfig(relay.port()));
    WSClient client(live.snapshot(), options);
    OutputCapture capture;
    client.start(live);
    auto first = acceptAuthenticated();
    ASSERT_TRUE(first);
    if (c.from_another_handler) {
      first->sendText("job");
      ASSERT_TRUE(handledCount(1));
      boost::asio::post(*link_io, [] { throw std::runtime_error("boom"); });
    } else {
      first->sendText("boom");
    }
    EXPECT_TRUE(first->waitForDisconnect()) << "the connection is dropped";
    auto second = acceptAuthenticated();
    ASSERT_TRUE(second) << "the link did not come back";
    if (job_done) {
      job_done(); // the job given up ends late: nothing more happens
    }
    second->sendText("after");
    ASSERT_TRUE(handledCount(c.from_another_handler ? 2 : 1));
    second->sendClose(1000);
    ASSERT_TRUE(client.waitForLoopEnd(10s));
    const CapturedOutput output = capture.finish();
    {
      std::lock_guard lock(here);
      EXPECT_EQ(handled.back(), "after");
    }
    const auto count = [](const std::vector<std::string>& lines, const std::string& line) {
      return std::count(lines.begin(), lines.end(), line);
    };
    EXPECT_EQ(count(output.printed, "Link error: boom"), 1);
    EXPECT_EQ(count(output.logged, "Link error: boom"), 1);
    EXPECT_EQ(count(output.printed, "Connection closed. Status: StatusCode(-1)"), 1);
    EXPECT_EQ(count(output.logged, "Connection error. Status: StatusCode(-1)."), 1);
    EXPECT_EQ(recordedWaits().size(), 1u);
  }
}

} // namespace
