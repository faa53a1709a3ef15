// The open session against the test relay over loopback, plain and TLS: the frames it writes,
// delivery and read-ahead, pings, the size limit, and every way the connection ends.
#include "support/ws_fixture.hpp"

#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace ws_test;
using Clock = std::chrono::steady_clock;

class WsSessionTest : public WsTest {};
class WsSessionTlsTest : public WsTlsTest {};

TEST_F(WsSessionTest, UpgradeRequestAndMaskedTextFrames) {
  Opened opened = openRelay();
  ASSERT_TRUE(opened.connection());
  const std::string& request = opened.session->request();
  EXPECT_EQ(request.rfind("GET /ws/ HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("Host: 127.0.0.1:" + std::to_string(relay.port()) + "\r\n"),
            std::string::npos);
  EXPECT_NE(request.find("Sec-WebSocket-Protocol: qorl\r\n"), std::string::npos);
  EXPECT_NE(request.find("Sec-WebSocket-Version: 13\r\n"), std::string::npos);
  for (const char* absent : {"Origin", "Extensions", "Cookie", "Authorization"}) {
    EXPECT_EQ(request.find(absent), std::string::npos) << absent;
  }
  EXPECT_EQ(opened.connection()->subprotocol(), "qorl");

  std::set<std::string> masks;
  for (const std::string text : {"{\"account\":\"a\"}\n", "second", "third"}) {
    EXPECT_EQ(writeText(opened.connection(), text), "");
    const auto frame = opened.session->readFrame();
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->fin);
    EXPECT_EQ(frame->opcode, kOpText);
    EXPECT_TRUE(frame->masked);
    EXPECT_EQ(frame->payload, text);
    masks.insert(frame->mask);
  }
  EXPECT_EQ(masks.size(), 3u) << "a fresh mask per frame";
}
TEST_F(WsSessionTest, DeliversTextBinaryAndFragmentedMessagesAndAnswersPings) {
  Opened opened = openRelay();
  ASSERT_TRUE(opened.connection());
  RelaySession& session = *opened.session;
  session.sendText("{\"a\":1}");
  session.sendBinary(std::string("\x00\x01\xFF", 3));
  session.sendFrame(kOpText, "{\"Head\"", false);
  session.sendPing("ping payload");
  session.sendFrame(0x0, ":{}", false);
  session.sendFrame(0x0, "}", true);

  for (const std::string& expected :
       {std::string("{\"a\":1}"), std::string("\x00\x01\xFF", 3), std::string("{\"Head\":{}}")}) {
    const auto result = read(opened.connection());
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.message, expected);
  }
  const auto pong = session.readFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, kOpPong);
  EXPECT_TRUE(pong->masked);
  EXPECT_EQ(pong->payload, "ping payload");
}
// While the link is busy with a job nobody reads, yet pings are answered; what the relay sends
// meanwhile waits, in order, up to a bound.
TEST_F(WsSessionTest, PingsAreAnsweredWhileNoReadWaits) {
  Opened opened = openRelay();
  ASSERT_TRUE(opened.connection());
  opened.session->sendText("first");
  opened.session->sendPing("while busy");
  const auto pong = opened.session->readFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->payload, "while busy");
  EXPECT_EQ(read(opened.connection()).message, "first");

  // Past the bound the relay's bytes stay in the socket: a ping behind them waits for a read.
  const std::string big(30000, 'b');
  for (int k = 0; k < 3; ++k) {
    opened.session->sendBinary(big);
  }
  opened.session->sendPing("behind");
  EXPECT_FALSE(opened.session->readFrame(300ms)) << "read-ahead is bounded";
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(read(opened.connection()).message.size(), big.size());
  }
  const auto late_pong = opened.session->readFrame();
  ASSERT_TRUE(late_pong);
  EXPECT_EQ(late_pong->payload, "behind");
}
TEST_F(WsSessionTest, RelayCloseIsEchoedAndEndsTheReadWithItsCode) {
  struct Case {
    int code; // 0: a close frame without payload
    std::string reason;
    int read_code;
    std::string echoed_payload;
  };
  const Case cases[] = {
      {4000, "bye", 4000, closeBytes(4000, "bye")},
      {1001, "restarting", 1001, closeBytes(1001, "restarting")},
      {1000, "", 1000, closeBytes(1000)},
      {0, "", 1005, ""},
  };
  for (const Case& c : cases) {
    Opened opened = openRelay();
    ASSERT_TRUE(opened.connection());
    if (c.code == 0) {
      opened.session->sendEmptyClose();
    } else {
      opened.session->sendClose(c.code, c.reason);
    }
    const auto result = read(opened.connection());
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.close_code, c.read_code);
    EXPECT_FALSE(result.connection_lost);
    const auto echo = opened.session->readFrame();
    ASSERT_TRUE(echo) << c.code;
    EXPECT_EQ(echo->opcode, kOpClose);
    EXPECT_EQ(echo->payload, c.echoed_payload) << c.code;
    EXPECT_TRUE(opened.session->waitForDisconnect()) << "the agent drops the TCP after its echo";
    // The connection is over; later reads say so again.
    EXPECT_EQ(read(opened.connection()).close_code, c.read_code);
    EXPECT_NE(writeText(opened.connection(), "late"), "");
  }
}
TEST_F(WsSessionTest, MessagesBeforeTheRelaysCloseAreReadFirst) {
  Opened opened = openRelay();
  ASSERT_TRUE(opened.connection());
  opened.session->sendText("last job");
  opened.session->sendClose(1001, "restarting");
  ASSERT_TRUE(opened.session->readFrame()) << "the close is echoed at once";
  EXPECT_EQ(read(opened.connection()).message, "last job");
  EXPECT_EQ(read(opened.connection()).close_code, 1001);
}
TEST_F(WsSessionTest, ViolationsAndOversizedMessagesCloseWithTheirCodes) {
  struct Case {
    const char* name;
    std::string bytes;
    int sent_code;
    std::string sent_reason; // checked when set
  };
  const Case cases[] = {
      {"close code 5000", std::string("\x88\x02\x13\x88", 4), 1002, ""},
      {"close code 1005 on the wire", std::string("\x88\x02\x03\xED", 4), 1002, ""},
      {"reserved bit", std::string("\xC1\x01x", 3), 1002, ""},
      {"32769 bytes", "\x81\x7E\x80\x01" + std::string(32769, 'x'), 1009,
       "read limited at 32769 bytes"},
  };
  for (const Case& c : cases) {
    Opened opened = openRelay();
    ASSERT_TRUE(opened.connection());
    opened.session->sendRaw(c.bytes);
    const auto result = read(opened.connection());
    EXPECT_FALSE(result.ok) << c.name;
    EXPECT_EQ(result.close_code, -1) << c.name;
    EXPECT_FALSE(result.connection_lost) << c.name;
    const auto close = opened.session->readFrame();
    ASSERT_TRUE(close) << c.name;
    EXPECT_EQ(close->opcode, kOpClose) << c.name;
    ASSERT_GE(close->payload.size(), 2u);
    EXPECT_EQ(close->payload.substr(0, 2), closeBytes(c.sent_code)) << c.name;
    if (!c.sent_reason.empty()) {
      EXPECT_EQ(close->payload.substr(2), c.sent_reason);
    }
    EXPECT_TRUE(opened.session->waitForDisconnect()) << c.name;
  }
}
TEST_F(WsSessionTest, MessageOfExactlyTheLimitIsDelivered) {
  Opened opened = openRelay();
  ASSERT_TRUE(opened.connection());
  opened.session->sendBinary(std::string(kMaxMessageBytes, 'm'));
  const auto result = read(opened.connection());
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.message.size(), kMaxMessageBytes);
}
TEST_F(WsSessionTest, DroppedConnectionIsLost) {
  Opened opened = openRelay();
  ASSERT_TRUE(opened.connection());
  auto reading = readLater(opened.connection());
  opened.session->drop();
  const auto result = reading.get();
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.close_code, -1);
  EXPECT_TRUE(result.connection_lost);
}
TEST_F(WsSessionTest, WritingToAVanishedRelayRaisesNoSigpipe) {
  Opened opened = openRelay();
  ASSERT_TRUE(opened.connection());
  opened.session.reset(); // the relay's socket is gone: the agent's next writes meet a reset
  std::signal(SIGPIPE, SIG_DFL);
  std::string error;
  for (int k = 0; k < 100 && error.empty(); ++k) {
    error = writeText(opened.connection(), "are you there?");
    std::this_thread::sleep_for(10ms);
  }
  std::signal(SIGPIPE, SIG_IGN);
  EXPECT_NE(error, "") << "the write fails and the process lives on";
  const auto result = read(opened.connection());
  EXPECT_EQ(result.close_code, -1);
  EXPECT_TRUE(result.connection_lost);
}
TEST_F(WsSessionTest, AgentCloseSends1000AndAPendingReadGetsTheRelaysAnswer) {
  Opened opened = openRelay();
  ASSERT_TRUE(opened.connection());
  auto reading = readLater(opened.connection());
  auto closing = closeLater(opened.connection());
  const auto close = opened.session->readFrame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, kOpClose);
  EXPECT_EQ(close->payload, "\x03\xE8");
  opened.session->sendClose(1000);
  closing.get();
  const auto result = reading.get();
  EXPECT_EQ(result.close_code, 1000);
  EXPECT_FALSE(result.connection_lost);
  EXPECT_TRUE(opened.session->waitForDisconnect());
}
TEST_F(WsSessionTest, AgentCloseWaitIsBoundedByTheSetting) {
  WsSettings settings;
  settings.close_wait = 400ms;
  Opened opened = openRelay(settings);
  ASSERT_TRUE(opened.connection());
  auto reading = readLater(opened.connection());
  const auto started = Clock::now();
  closeLater(opened.connection()).get(); // the relay never answers
  const auto took = Clock::now() - started;
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 3s);
  const auto result = reading.get();
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.close_code, -1);
  EXPECT_FALSE(result.connection_lost);
  EXPECT_EQ(result.error, "the relay did not answer the close in time");
  EXPECT_TRUE(opened.session->waitForDisconnect());
  closeLater(opened.connection()).get(); // closing again does nothing
}
TEST_F(WsSessionTest, RelayThatGoesAwayDuringOurCloseEndsIt) {
  Opened opened = openRelay();
  ASSERT_TRUE(opened.connection());
  auto reading = readLater(opened.connection());
  auto closing = closeLater(opened.connection());
  ASSERT_TRUE(opened.session->readFrame());
  opened.session->drop();
  EXPECT_EQ(closing.wait_for(3s), std::future_status::ready);
  const auto result = reading.get();
  EXPECT_EQ(result.close_code, -1);
  EXPECT_FALSE(result.connection_lost) << "our own close, not a lost link";
}
// Relays that take the connection and then say nothing, or too little: each open ends at its
// (here shortened) time limit with a text that says where it stood.
TEST_F(WsSessionTlsTest, TrustedCertificateByAddressAndByName) {
  TestRelay secure(tls(ca().cert_file, ca().key_file));
  ASSERT_TRUE(secure.listening());
  for (const char* host : {"127.0.0.1", "localhost"}) {
    Opened opened = openAccepted(secure, address(host, secure));
    ASSERT_TRUE(opened.connection()) << host << ": " << opened.result.error;
    opened.session->sendText("over TLS");
    EXPECT_EQ(read(opened.connection()).message, "over TLS");
    EXPECT_EQ(writeText(opened.connection(), "back"), "");
    EXPECT_EQ(opened.session->readFrame()->payload, "back");
    opened.session->sendClose(1000);
    EXPECT_EQ(read(opened.connection()).close_code, 1000);
  }
}
// The authentication message carries the API key: a secure relay's redirect to a plain address
// is refused before anything is dialled there.

} // namespace
