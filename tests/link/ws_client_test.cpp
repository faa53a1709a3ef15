// WSClient against the test relay: authentication, delivery, the reconnect rules, the backoff
// and its printed form, stop and start from other threads, and every printed and logged text.
#include "link/relay_protocol.hpp"
#include "link/ws_client.hpp"
#include "support/output_capture.hpp"
#include "support/test_relay.hpp"

#include <condition_variable>
#include <csignal>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>
#include <utility>

namespace {

using namespace std::chrono_literals;
using testing::Contains;
using testing::ElementsAre;
using testing::Not;

class WSClientTest : public testing::Test {
protected:
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }

  Config relayConfig(std::uint16_t port) const {
    Config conf;
    conf.loadDefaults();
    conf.Server.Host = "127.0.0.1";
    conf.Server.Port = std::to_string(port);
    conf.Server.Secure = "no";
    conf.Account = "acme";
    conf.Id = "7";
    conf.Auth.User = "ann";
    conf.Auth.API_key = "k&y";
    return conf;
  }

  // Records messages and waits instead of handling and sleeping; `on_sleep` may act meanwhile.
  WSClient::Options recordingOptions() {
    WSClient::Options options;
    options.sleep = [this](std::chrono::milliseconds delay) {
      std::function<void()> hook;
      {
        std::lock_guard lock(mu);
        sleeps.push_back(delay);
        hook = on_sleep;
      }
      if (hook) {
        hook();
      }
    };
    options.on_message = [this](std::string_view message) {
      std::lock_guard lock(mu);
      messages.emplace_back(message);
      changed.notify_all();
    };
    options.ws_settings.close_wait = 2s;
    return options;
  }

  bool waitForMessages(std::size_t count) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 5s, [&] { return messages.size() >= count; });
  }

  static bool waitForStatus(const WSClient& client, const std::string& status) {
    for (int k = 0; k < 500; ++k) {
      if (client.snapshot().status == status) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Accepts the link's next connection and checks its authentication message.
  std::unique_ptr<RelaySession> acceptAuthenticated() {
    auto session = relay.accept();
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
      EXPECT_EQ(auth->payload, authMessage("acme", "7", "ann", "k&y"));
    }
    return session;
  }

  std::vector<std::chrono::milliseconds> recordedSleeps() {
    std::lock_guard lock(mu);
    return sleeps;
  }

  TestRelay relay;
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> messages;
  std::vector<std::chrono::milliseconds> sleeps;
  std::function<void()> on_sleep;
};

TEST_F(WSClientTest, AuthenticatesDeliversAndEndsOnANormalClosure) {
  LiveConfig live(relayConfig(relay.port()));
  WSClient client(live.snapshot(), recordingOptions());
  OutputCapture capture;
  std::thread link([&] { client.start(live); });
  auto session = acceptAuthenticated();
  ASSERT_TRUE(session);
  EXPECT_TRUE(waitForStatus(client, "connected"));
  session->sendText("{\"Head\":{\"status\":1}}");
  session->sendBinary("binary alike");
  ASSERT_TRUE(waitForMessages(2));
  session->sendClose(1000);
  link.join();
  const CapturedOutput output = capture.finish();

  EXPECT_THAT(messages, ElementsAre("{\"Head\":{\"status\":1}}", "binary alike"));
  EXPECT_EQ(client.snapshot().status, "error");
  EXPECT_TRUE(recordedSleeps().empty());
  EXPECT_THAT(output.printed,
              ElementsAre("Connnecting... (watch out for sockets that are already in use!)",
                          " -> Connected to server",
                          "Connection closed. Status: StatusNormalClosure"));
  EXPECT_THAT(output.logged,
              ElementsAre("Connected to server", "Connection error. Status: StatusNormalClosure."));
}

TEST_F(WSClientTest, OnlyGoingAwayAndALostConnectionReconnect) {
  struct Case {
    const char* name;
    std::function<void(RelaySession&)> end;
    bool reconnects;
    const char* status_name;
  };
  const Case cases[] = {
      {"going away", [](RelaySession& s) { s.sendClose(1001, "restart"); }, true,
       "StatusGoingAway"},
      {"dropped", [](RelaySession& s) { s.drop(); }, true, "StatusCode(-1)"},
      {"normal", [](RelaySession& s) { s.sendClose(1000); }, false, "StatusNormalClosure"},
      {"policy", [](RelaySession& s) { s.sendClose(1008, "bad key"); }, false,
       "StatusPolicyViolation"},
      {"4000", [](RelaySession& s) { s.sendClose(4000); }, false, "StatusCode(4000)"},
      {"empty close", [](RelaySession& s) { s.sendEmptyClose(); }, false, "StatusNoStatusRcvd"},
      {"too big", [](RelaySession& s) { s.sendText(std::string(32769, 'x')); }, false,
       "StatusCode(-1)"},
      {"invalid code", [](RelaySession& s) { s.sendClose(999); }, false, "StatusCode(-1)"},
  };
  for (const Case& c : cases) {
    sleeps.clear();
    LiveConfig live(relayConfig(relay.port()));
    WSClient client(live.snapshot(), recordingOptions());
    OutputCapture capture;
    std::thread link([&] { client.start(live); });
    auto first = acceptAuthenticated();
    ASSERT_TRUE(first) << c.name;
    c.end(*first);
    if (c.reconnects) {
      auto second = acceptAuthenticated();
      ASSERT_TRUE(second) << c.name;
      second->sendClose(1000);
    }
    link.join();
    const CapturedOutput output = capture.finish();
    EXPECT_EQ(client.snapshot().status, "error") << c.name;
    EXPECT_THAT(output.printed,
                Contains("Connection closed. Status: " + std::string(c.status_name)))
        << c.name;
    EXPECT_THAT(output.logged,
                Contains("Connection error. Status: " + std::string(c.status_name) + "."))
        << c.name;
    const auto waits = recordedSleeps();
    if (c.reconnects) {
      ASSERT_EQ(waits.size(), 1u) << c.name;
      EXPECT_GE(waits[0], 2000ms) << c.name;
      EXPECT_LE(waits[0], 2999ms) << c.name;
      EXPECT_THAT(output.printed, Contains(formatReconnectDelay(waits[0]))) << c.name;
    } else {
      EXPECT_TRUE(waits.empty()) << c.name;
      EXPECT_FALSE(relay.accept(200ms)) << c.name << ": no new connection";
    }
  }
}

TEST_F(WSClientTest, FailedOpensBackOffAndRetryUntilStopped) {
  const std::uint16_t port = unusedLoopbackPort();
  LiveConfig live(relayConfig(port));
  WSClient client(live.snapshot(), recordingOptions());
  on_sleep = [&] {
    EXPECT_EQ(client.snapshot().status, "connecting") << "the status during the wait";
    if (recordedSleeps().size() == 7) {
      client.stop();
      EXPECT_EQ(client.snapshot().status, "stopped");
    }
  };
  OutputCapture capture;
  client.start(live); // returns once stopped
  const CapturedOutput output = capture.finish();

  const auto waits = recordedSleeps();
  ASSERT_EQ(waits.size(), 7u);
  EXPECT_GE(waits[0], 2000ms);
  EXPECT_LE(waits[0], 2999ms);
  for (std::size_t k = 1; k < 4; ++k) {
    EXPECT_GE(waits[k], 2 * waits[k - 1]) << k;
    EXPECT_LE(waits[k], 2 * waits[k - 1] + 999ms) << k;
  }
  EXPECT_EQ(waits[4], waits[3]);
  EXPECT_EQ(waits[6], waits[3]);
  EXPECT_EQ(client.snapshot().status, "stopped");

  const std::string address = "ws://127.0.0.1:" + std::to_string(port) + "/ws/";
  ASSERT_EQ(output.printed.size(), 7u * 4);
  for (std::size_t k = 0; k < 7; ++k) {
    EXPECT_EQ(output.printed[4 * k],
              "Connnecting... (watch out for sockets that are already in use!)");
    EXPECT_EQ(output.printed[4 * k + 1], "Error open socket: " + address);
    EXPECT_FALSE(output.printed[4 * k + 2].empty()) << "the failure's description";
    EXPECT_EQ(output.printed[4 * k + 3], formatReconnectDelay(waits[k]));
  }
  EXPECT_EQ(std::count(output.logged.begin(), output.logged.end(), "Error open socket: " + address),
            7);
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
  EXPECT_EQ(state.status, "error");
  EXPECT_EQ(state.server_addr, relay.url());
  EXPECT_EQ(state.account, "");
  EXPECT_EQ(state.id, "42");
  EXPECT_FALSE(relay.accept(200ms));
}

TEST_F(WSClientTest, SecondStartWhileConnectedOrWaitingChangesNothing) {
  LiveConfig live(relayConfig(relay.port()));
  WSClient client(live.snapshot(), recordingOptions());
  std::promise<void> release_wait;
  std::shared_future<void> released = release_wait.get_future().share();
  std::promise<void> in_wait;
  on_sleep = [&] {
    in_wait.set_value();
    released.wait();
  };
  std::thread link([&] { client.start(live); });
  auto first = acceptAuthenticated();
  ASSERT_TRUE(waitForStatus(client, "connected"));
  live.update([](Config& conf) { conf.Account = "other"; });
  client.start(live); // returns at once
  EXPECT_EQ(client.snapshot().account, "acme");

  // While the loop waits after a going-away close the status is "error", yet no second loop.
  first->sendClose(1001);
  in_wait.get_future().wait();
  EXPECT_EQ(client.snapshot().status, "error");
  client.start(live);
  EXPECT_EQ(client.snapshot().account, "acme");
  release_wait.set_value();
  auto second = acceptAuthenticated();
  ASSERT_TRUE(second);
  second->sendClose(1000);
  link.join();
  EXPECT_FALSE(relay.accept(200ms));
}

TEST_F(WSClientTest, StopDuringAReadClosesWith1000AndLeavesStopped) {
  for (bool relay_answers : {true, false}) {
    LiveConfig live(relayConfig(relay.port()));
    WSClient::Options options = recordingOptions();
    options.ws_settings.close_wait = 300ms;
    WSClient client(live.snapshot(), options);
    OutputCapture capture;
    std::thread link([&] { client.start(live); });
    auto session = acceptAuthenticated();
    ASSERT_TRUE(waitForStatus(client, "connected"));
    auto stopping = std::async(std::launch::async, [&] { client.stop(); });
    const auto close = session->readFrame();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, kOpClose);
    EXPECT_EQ(close->payload, "\x03\xE8");
    if (relay_answers) {
      session->sendClose(1000);
    }
    stopping.get();
    link.join();
    const CapturedOutput output = capture.finish();
    EXPECT_EQ(client.snapshot().status, "stopped");
    const std::string name = relay_answers ? "StatusNormalClosure" : "StatusCode(-1)";
    EXPECT_THAT(output.printed, Contains("Connection closed. Status: " + name));
    EXPECT_THAT(output.logged, Contains("Connection error. Status: " + name + "."));
    EXPECT_TRUE(recordedSleeps().empty());
    EXPECT_FALSE(relay.accept(200ms));
    client.stop(); // nothing left to stop
    EXPECT_EQ(client.snapshot().status, "stopped");
  }
}

TEST_F(WSClientTest, StopDuringTheOpenClosesTheNewConnectionUnused) {
  LiveConfig live(relayConfig(relay.port()));
  WSClient client(live.snapshot(), recordingOptions());
  HandshakeReply reply;
  reply.before_answer = [&] {
    client.stop(); // nothing to close yet
    EXPECT_EQ(client.snapshot().status, "stopped");
  };
  relay.setReply(reply);
  std::thread link([&] { client.start(live); });
  auto session = relay.accept();
  ASSERT_TRUE(session);
  const auto frame = session->readFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->opcode, kOpClose) << "no authentication on a connection opened after stop";
  EXPECT_EQ(frame->payload, "\x03\xE8");
  session->sendClose(1000);
  link.join();
  EXPECT_EQ(client.snapshot().status, "stopped");
}

TEST_F(WSClientTest, NewStartAfterTheLoopEndedDialsTheNewAddress) {
  LiveConfig live(relayConfig(relay.port()));
  WSClient client(live.snapshot(), recordingOptions());
  EXPECT_EQ(client.snapshot().status, "init");
  std::thread link([&] { client.start(live); });
  acceptAuthenticated()->sendClose(4000);
  link.join();

  TestRelay moved;
  live.update([&](Config& conf) { conf.Server.Port = std::to_string(moved.port()); });
  std::thread again([&] { client.start(live); });
  auto session = moved.accept();
  ASSERT_TRUE(session);
  EXPECT_EQ(client.snapshot().server_addr, moved.url());
  session->sendClose(1000);
  again.join();
}

TEST_F(WSClientTest, StartRightAfterStopWaitsForTheEndingLoopInsteadOfBeingLost) {
  // The first loop fails to open and is held in its backoff wait while stop() and a new start()
  // arrive, as a configuration save that restarts the link does.
  LiveConfig live(relayConfig(unusedLoopbackPort()));
  WSClient client(live.snapshot(), recordingOptions());
  std::promise<void> waiting;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool first_wait = true;
  on_sleep = [&] {
    if (std::exchange(first_wait, false)) {
      waiting.set_value();
      released.wait();
    }
  };
  std::thread link([&] { client.start(live); });
  waiting.get_future().wait();
  client.stop();
  EXPECT_EQ(client.snapshot().status, "stopped");

  live.update([&](Config& conf) { conf.Server.Port = std::to_string(relay.port()); });
  std::thread restart([&] { client.start(live); });
  std::this_thread::sleep_for(50ms); // let the new start find the old loop still running
  release.set_value();
  link.join();

  auto session = acceptAuthenticated();
  ASSERT_TRUE(session) << "the start that came during the old loop's ending was lost";
  EXPECT_TRUE(waitForStatus(client, "connected"));
  session->sendClose(1000);
  restart.join();
}

} // namespace
