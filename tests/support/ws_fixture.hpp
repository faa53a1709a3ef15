// The fixture of the WebSocket tests: a test relay, a loop thread that runs the agent's side, and
// calls that bridge the open's and the session's callbacks to futures. The test plays the relay.
#pragma once

#include "link/ws_open.hpp"
#include "support/get_within.hpp"
#include "support/loop_thread.hpp"
#include "support/test_ca.hpp"
#include "support/test_relay.hpp"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>

namespace ws_test {

using Connection = std::shared_ptr<WsSession>;

inline std::string closeBytes(int code, std::string_view reason = {}) {
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return payload + std::string(reason);
}

class WsTest : public testing::Test {
protected:
  // The relay's writes to a connection the agent dropped must not end the test program.
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
  // Connections are released on the thread that runs them.
  void TearDown() override {
    loop.call([this] { connections.clear(); });
  }

  struct Opened {
    WsOpenResult result;
    std::unique_ptr<RelaySession> session; // the last connection the relay accepted
    Connection connection() const { return result.connection; }
  };

  std::future<WsOpenResult> openLater(const std::string& url, const WsSettings& settings = {}) {
    return loop.start<WsOpenResult>([this, url, settings](auto done) {
      openWsSession(loop.io(), url, "qorl", settings, [this, done](WsOpenResult result) {
        if (result.connection) {
          connections.push_back(result.connection);
        }
        done(std::move(result));
      });
    });
  }

  // Opens `url` on the loop while `server` takes `accepts` connections.
  Opened openAccepted(TestRelay& server, const std::string& url, const WsSettings& settings = {},
                      int accepts = 1) {
    auto opening = openLater(url, settings);
    Opened opened;
    for (int k = 0; k < accepts; ++k) {
      opened.session = server.accept();
    }
    // The open's own limit, and a margin for a busy machine.
    opened.result = getWithin(opening, settings.open_timeout + kMargin, "the open");
    return opened;
  }

  Opened openRelay(const WsSettings& settings = {}) {
    Opened opened = openAccepted(relay, relay.url(), settings);
    EXPECT_TRUE(opened.result.connection) << opened.result.error;
    EXPECT_TRUE(opened.session);
    return opened;
  }

  // A read's result, its message copied: the connection's view lasts only for the handler.
  struct Read {
    bool ok = false;
    std::string message;
    int close_code = -1;
    bool connection_lost = false;
    std::string error;
  };
  std::future<Read> readLater(const Connection& connection) {
    return loop.start<Read>([connection](auto done) {
      connection->read([done](const WsSession::ReadResult& result) {
        done(Read{result.ok, std::string(result.message), result.close_code, result.connection_lost,
                  result.error});
      });
    });
  }
  // The connection's end, as told to onEnd.
  std::future<Read> endOf(const Connection& connection) {
    return loop.start<Read>([connection](auto done) {
      connection->onEnd([done](const WsSession::ReadResult& end) {
        done(Read{end.ok, {}, end.close_code, end.connection_lost, end.error});
      });
    });
  }
  // A read whose message or end is already on its way.
  Read read(const Connection& connection) {
    auto reading = readLater(connection);
    return getWithin(reading, kMargin, "a read");
  }
  std::string writeText(const Connection& connection, std::string text) {
    auto writing = loop.start<std::string>(
        [connection, text](auto done) { connection->writeText(text, done); });
    return getWithin(writing, kMargin, "a write");
  }
  std::future<void> closeLater(const Connection& connection) {
    return loop.startVoid([connection](auto done) { connection->close(1000, "", done); });
  }

  // How long a step that needs nothing but the loop may take on a busy machine.
  static constexpr std::chrono::milliseconds kMargin{10'000};

  TestRelay relay;
  LoopThread loop;
  std::vector<Connection> connections; // touched on the loop thread only
};

class WsTlsTest : public WsTest {
protected:
  void SetUp() override {
    WsTest::SetUp();
    ASSERT_TRUE(ca().ok()) << ca().error;
    setenv("SSL_CERT_FILE", ca().ca_file.c_str(), 1);
  }
  void TearDown() override {
    WsTest::TearDown();
    unsetenv("SSL_CERT_FILE");
  }
  static const TestCa& ca() { return TestCa::shared(); }

  static TestRelay::Options tls(const std::string& cert, const std::string& key) {
    TestRelay::Options options;
    options.tls = true;
    options.cert_file = cert;
    options.key_file = key;
    return options;
  }
  static std::string address(const char* host, const TestRelay& server) {
    return std::string("wss://") + host + ":" + std::to_string(server.port()) + "/ws/";
  }
};

} // namespace ws_test
