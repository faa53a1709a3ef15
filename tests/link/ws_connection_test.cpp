// WsConnection against the test relay over loopback, plain and TLS: the handshake, delivery,
// control frames, every way a connection ends, the open's time limit and its cancellation, and
// certificate checks. The connection runs on a loop thread; the test plays the relay.
#include "link/ws_connection.hpp"
#include "support/loop_thread.hpp"
#include "support/test_ca.hpp"
#include "support/test_relay.hpp"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Connection = std::shared_ptr<WsConnection>;

// Builds a close frame's payload: the status code as two bytes, high byte first, then the reason.
// 4000 is 0x0FA0, so closeBytes(4000, "bye") gives the bytes 0F A0 and then "bye"; without a
// reason the payload is exactly two bytes.
std::string closeBytes(int code, std::string_view reason = {}) {
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return payload + std::string(reason);
}

// The test thread makes blocking calls on the relay, while work on a connection is posted to the
// loop and comes back through a future. The helpers ending in Later return at once, for steps
// where the relay has to act before the result can arrive; read and writeText wait for theirs.
class WsConnectionTest : public testing::Test {
protected:
  // The relay's writes to a connection the agent dropped must not end the test program.
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
  // Connections are released on the thread that runs them.
  void TearDown() override {
    // A test's own Opened values are locals and are gone before TearDown runs, so the references
    // in this vector are the last the test holds. Dropping them inside loop.call puts that release
    // on the loop thread.
    loop.call([this] { connections.clear(); });
  }

  // Outcome of one open as seen from both ends. After a refused open the connection is null and
  // result.error has the text, so tests assert connection() before using it.
  struct Opened {
    WsConnection::OpenResult result;
    std::unique_ptr<RelaySession> session; // the last connection the relay accepted
    Connection connection() const { return result.connection; }
  };

  // Starts an open and returns without waiting, which leaves the test thread free to accept it.
  // The lambda copies url and settings because it runs on the loop, possibly after the caller's
  // arguments are gone.
  std::future<WsConnection::OpenResult> openLater(const std::string& url,
                                                  const WsSettings& settings = {}) {
    return loop.start<WsConnection::OpenResult>([this, url, settings](auto done) {
      WsConnection::open(loop.io(), url, "qorl", settings,
                         [this, done](WsConnection::OpenResult result) {
                           // The extra reference keeps the connection alive until TearDown, even
                           // when the test's own copy goes out of scope earlier on the test
                           // thread.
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
    // The order matters: the open needs the relay's answer, so it is started first, then the relay
    // accepts, and the result is awaited last. Waiting on the future before accepting would stall
    // until the open timed out.
    auto opening = openLater(url, settings);
    Opened opened;
    // Following a redirect takes a new connection, so an open that is redirected twice needs
    // accepts = 3. Each round replaces the session before it, and the final one is kept.
    for (int k = 0; k < accepts; ++k) {
      opened.session = server.accept();
    }
    opened.result = opening.get();
    return opened;
  }

  // For opens that should succeed. It returns a value, so it can use EXPECT but not ASSERT, and a
  // failure here does not stop the test: callers still have to assert connection() themselves.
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
    // Stays -1 when the read ended without a valid close code from the relay: a dropped
    // connection, a protocol violation, or a close of ours that went unanswered.
    int close_code = -1;
    // Tells a link that broke by itself from an end the agent brought about, since close_code is
    // -1 in both cases.
    bool connection_lost = false;
    std::string error;
  };
  // Leaves a read pending on the loop so that the test can play the relay's part before collecting
  // the result.
  std::future<Read> readLater(const Connection& connection) {
    return loop.start<Read>([connection](auto done) {
      connection->read([done](const WsConnection::ReadResult& result) {
        done(Read{result.ok, std::string(result.message), result.close_code, result.connection_lost,
                  result.error});
      });
    });
  }
  Read read(const Connection& connection) { return readLater(connection).get(); }
  // Waits for the write's handler and returns its error text, which is empty when the write
  // succeeded.
  std::string writeText(const Connection& connection, std::string text) {
    return loop
        .start<std::string>([connection, text](auto done) { connection->writeText(text, done); })
        .get();
  }
  // Returns a future because the close finishes after the relay answers, and that answer has to
  // come from the calling test thread.
  std::future<void> closeLater(const Connection& connection) {
    return loop.startVoid([connection](auto done) { connection->close(1000, "", done); });
  }

  // Members are destroyed in reverse order, so the loop goes before the relay it has been talking
  // to.
  TestRelay relay;
  LoopThread loop;
  std::vector<Connection> connections; // touched on the loop thread only
};

TEST_F(WsConnectionTest, UpgradeRequestAndMaskedTextFrames) {
  Opened opened = openRelay();
  ASSERT_TRUE(opened.connection());
  const std::string& request = opened.session->request();
  EXPECT_EQ(request.rfind("GET /ws/ HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("Host: 127.0.0.1:" + std::to_string(relay.port()) + "\r\n"),
            std::string::npos);
  EXPECT_NE(request.find("Sec-WebSocket-Protocol: qorl\r\n"), std::string::npos);
  EXPECT_NE(request.find("Sec-WebSocket-Version: 13\r\n"), std::string::npos);
  // The search covers the whole request, so "Extensions" also catches a Sec-WebSocket-Extensions
  // header. The agent must offer no extension and send no credentials in the upgrade.
  for (const char* absent : {"Origin", "Extensions", "Cookie", "Authorization"}) {
    EXPECT_EQ(request.find(absent), std::string::npos) << absent;
  }
  EXPECT_EQ(opened.connection()->subprotocol(), "qorl");

  // A set drops duplicates, so its size reaches 3 only if the three frames carried three different
  // masks. WebSocket clients must mask each frame they send, with a new unpredictable key.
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

TEST_F(WsConnectionTest, DeliversTextBinaryAndFragmentedMessagesAndAnswersPings) {
  Opened opened = openRelay();
  ASSERT_TRUE(opened.connection());
  RelaySession& session = *opened.session;
  session.sendText("{\"a\":1}");
  // The explicit length is needed because the payload starts with a zero byte, which would end a
  // plain literal at once.
  session.sendBinary(std::string("\x00\x01\xFF", 3));
  // One message in three fragments: fin is false until the last one, and opcode 0x0 marks a
  // continuation. The ping between them is allowed, as control frames may interrupt a fragmented
  // message, and it must not disturb the joined text {"Head":{}}.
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
TEST_F(WsConnectionTest, PingsAreAnsweredWhileNoReadWaits) {
  Opened opened = openRelay();
  ASSERT_TRUE(opened.connection());
  opened.session->sendText("first");
  opened.session->sendPing("while busy");
  // No read has been issued yet, so this pong shows that the connection takes in frames on its
  // own. The text ahead of the ping has to be kept for the read that follows.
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
  // Each read makes room for more of the relay's bytes. Once the three messages are taken, the
  // connection reaches the ping behind them and the late pong arrives.
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(read(opened.connection()).message.size(), big.size());
  }
  const auto late_pong = opened.session->readFrame();
  ASSERT_TRUE(late_pong);
  EXPECT_EQ(late_pong->payload, "behind");
}

TEST_F(WsConnectionTest, BytesInTheSameSegmentAsTheAnswerBelongToTheStream) {
  HandshakeReply reply;
  // 0x81 is a final text frame and 0x05 its length. The literal is split because a hex escape
  // takes as many hex digits as follow, so "\x05early" would swallow the "ea". Bytes read past the
  // end of the HTTP answer must be kept as the start of the frame stream.
  reply.first_frame = std::string("\x81\x05") + "early";
  relay.setReply(reply);
  Opened opened = openRelay();
  ASSERT_TRUE(opened.connection());
  EXPECT_EQ(read(opened.connection()).message, "early");
}

TEST_F(WsConnectionTest, RelayCloseIsEchoedAndEndsTheReadWithItsCode) {
  struct Case {
    int code; // 0: a close frame without payload
    std::string reason;
    int read_code;
    std::string echoed_payload;
  };
  // The echo repeats the relay's payload, reason included. A close frame with no payload is
  // reported to the reader as 1005, the code reserved for "no status received"; it may not be
  // sent, so the echo is empty as well.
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
    // The relay has already closed, so a write must report an error and not appear to succeed.
    EXPECT_NE(writeText(opened.connection(), "late"), "");
  }
}

TEST_F(WsConnectionTest, MessagesBeforeTheRelaysCloseAreReadFirst) {
  Opened opened = openRelay();
  ASSERT_TRUE(opened.connection());
  opened.session->sendText("last job");
  opened.session->sendClose(1001, "restarting");
  // The echo is awaited before any read, so the close has been handled while the text is still
  // queued. The reads must then give the text first and the close code after it.
  ASSERT_TRUE(opened.session->readFrame()) << "the close is echoed at once";
  EXPECT_EQ(read(opened.connection()).message, "last job");
  EXPECT_EQ(read(opened.connection()).close_code, 1001);
}

TEST_F(WsConnectionTest, ViolationsAndOversizedMessagesCloseWithTheirCodes) {
  struct Case {
    const char* name;
    std::string bytes;
    int sent_code;
    std::string sent_reason; // checked when set
  };
  // 0x88 is a final close frame of two bytes: 13 88 is 5000, outside the valid range, and 03 ED is
  // 1005, which must not be sent. 0xC1 is a final text frame with a reserved bit set though no
  // extension was agreed. 81 7E announces a 16-bit length, and 80 01 is 32769, one byte over the
  // limit.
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
    // The agent ends these connections itself, so the reader gets neither a relay code nor a lost
    // link. The code sent to the relay is checked on the close frame below.
    EXPECT_EQ(result.close_code, -1) << c.name;
    EXPECT_FALSE(result.connection_lost) << c.name;
    const auto close = opened.session->readFrame();
    ASSERT_TRUE(close) << c.name;
    EXPECT_EQ(close->opcode, kOpClose) << c.name;
    // Guards the substr calls below: substr(2) throws on a payload shorter than two bytes, while
    // at exactly two it gives an empty reason.
    ASSERT_GE(close->payload.size(), 2u);
    EXPECT_EQ(close->payload.substr(0, 2), closeBytes(c.sent_code)) << c.name;
    if (!c.sent_reason.empty()) {
      EXPECT_EQ(close->payload.substr(2), c.sent_reason);
    }
    EXPECT_TRUE(opened.session->waitForDisconnect()) << c.name;
  }
}

TEST_F(WsConnectionTest, MessageOfExactlyTheLimitIsDelivered) {
  Opened opened = openRelay();
  ASSERT_TRUE(opened.connection());
  // 32768 is the largest size accepted; the violations test covers 32769, the first one refused.
  opened.session->sendBinary(std::string(32768, 'm'));
  const auto result = read(opened.connection());
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.message.size(), 32768u);
}

TEST_F(WsConnectionTest, DroppedConnectionIsLost) {
  Opened opened = openRelay();
  ASSERT_TRUE(opened.connection());
  // The read is handed to the loop before the drop, so the loss has to complete a read that is
  // already waiting.
  auto reading = readLater(opened.connection());
  opened.session->drop();
  const auto result = reading.get();
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.close_code, -1);
  EXPECT_TRUE(result.connection_lost);
}

TEST_F(WsConnectionTest, WritingToAVanishedRelayRaisesNoSigpipe) {
  Opened opened = openRelay();
  ASSERT_TRUE(opened.connection());
  opened.session.reset(); // the relay's socket is gone: the agent's next writes meet a reset
  // Brings back the default action, which kills the process, so a write that raised the signal
  // would end the test program. It applies just to the writes below, and SetUp's setting is
  // restored after them.
  std::signal(SIGPIPE, SIG_DFL);
  std::string error;
  // The first writes may succeed, since the kernel accepts bytes until the reset has come back.
  // The loop retries for about a second, 100 times 10 ms, and stops at the first error.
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

TEST_F(WsConnectionTest, AgentCloseSends1000AndAPendingReadGetsTheRelaysAnswer) {
  Opened opened = openRelay();
  ASSERT_TRUE(opened.connection());
  // The read is pending before the close starts. The relay's answer must therefore complete two
  // things: the close itself, and the read, which gets the code 1000.
  auto reading = readLater(opened.connection());
  auto closing = closeLater(opened.connection());
  const auto close = opened.session->readFrame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, kOpClose);
  // 0x03E8 is 1000, and nothing follows it because closeLater passes an empty reason.
  EXPECT_EQ(close->payload, "\x03\xE8");
  opened.session->sendClose(1000);
  closing.get();
  const auto result = reading.get();
  EXPECT_EQ(result.close_code, 1000);
  EXPECT_FALSE(result.connection_lost);
  EXPECT_TRUE(opened.session->waitForDisconnect());
}

TEST_F(WsConnectionTest, AgentCloseWaitIsBoundedByTheSetting) {
  WsSettings settings;
  settings.close_wait = 400ms;
  Opened opened = openRelay(settings);
  ASSERT_TRUE(opened.connection());
  auto reading = readLater(opened.connection());
  const auto started = Clock::now();
  closeLater(opened.connection()).get(); // the relay never answers
  const auto took = Clock::now() - started;
  // The lower bound sits 50 ms under the setting to tolerate timer differences; the wide upper
  // bound leaves room for a busy machine while still catching a close that ignores the setting.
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

TEST_F(WsConnectionTest, RelayThatGoesAwayDuringOurCloseEndsIt) {
  Opened opened = openRelay();
  ASSERT_TRUE(opened.connection());
  auto reading = readLater(opened.connection());
  auto closing = closeLater(opened.connection());
  // Waiting for the close frame makes sure the drop hits a close already under way. An earlier
  // drop would be an ordinary lost connection, with connection_lost set.
  ASSERT_TRUE(opened.session->readFrame());
  opened.session->drop();
  EXPECT_EQ(closing.wait_for(3s), std::future_status::ready);
  const auto result = reading.get();
  EXPECT_EQ(result.close_code, -1);
  EXPECT_FALSE(result.connection_lost) << "our own close, not a lost link";
}

TEST_F(WsConnectionTest, HandshakeAnswersThatAreRefused) {
  struct Case {
    const char* name;
    HandshakeReply reply;
    const char* error_part;
  };
  HandshakeReply other;
  other.subprotocol = "chat";
  HandshakeReply extension;
  // The agent offers no extension in its request, so an answer that selects one has to fail the
  // handshake.
  extension.extensions = "permessage-deflate";
  HandshakeReply status;
  status.status = 503;
  HandshakeReply accept;
  accept.bad_accept = true;
  HandshakeReply huge;
  // 17 * 1024 is 17408 bytes of filler, which alone takes the answer's head past the limit of
  // 16384.
  huge.filler_bytes = 17 * 1024;
  HandshakeReply closed;
  closed.close_unanswered = true;
  const Case cases[] = {
      {"other subprotocol", other, "subprotocol \"chat\""},
      {"extension", extension, "permessage-deflate"},
      {"status 503", status, "got 503"},
      {"bad accept", accept, "Sec-WebSocket-Accept"},
      {"answer head over 16 KiB", huge, "is too long"},
      {"closed before answering", closed, "no handshake answer from"},
  };
  for (const Case& c : cases) {
    relay.setReply(c.reply);
    // openRelay would report each refusal as a failure, so the open is made without its checks.
    Opened opened = openAccepted(relay, relay.url());
    EXPECT_FALSE(opened.result.connection) << c.name;
    EXPECT_NE(opened.result.error.find(c.error_part), std::string::npos)
        << c.name << ": " << opened.result.error;
  }
}

TEST_F(WsConnectionTest, SubprotocolInCapitalsOrNoneIsAccepted) {
  // The name is compared without regard to case, but subprotocol() returns it as the relay spelled
  // it, "QORL". If the relay names none, the result is an empty string.
  for (const std::optional<std::string>& chosen :
       {std::optional<std::string>("QORL"), std::optional<std::string>()}) {
    HandshakeReply reply;
    reply.subprotocol = chosen;
    relay.setReply(reply);
    Opened opened = openRelay();
    ASSERT_TRUE(opened.connection());
    EXPECT_EQ(opened.connection()->subprotocol(), chosen.value_or(""));
  }
}

TEST_F(WsConnectionTest, RedirectsAreFollowedOnANewConnectionUpToTheLimit) {
  TestRelay target;
  HandshakeReply moved;
  moved.status = 302;
  moved.location = target.url();
  relay.setReply(moved);
  // The open spans two relays, so it is driven step by step: the first accept takes the request
  // that is redirected, the second the one that is upgraded.
  auto opening = openLater(relay.url());
  EXPECT_TRUE(relay.accept());
  auto session = target.accept();
  const auto opened = opening.get();
  ASSERT_TRUE(opened.connection) << opened.error;
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->upgraded());

  // A relay that redirects to itself for ever.
  moved.location = "/ws/";
  relay.setReply(moved);
  WsSettings settings;
  settings.max_redirects = 2;
  // With a limit of 2 the relay sees three connections, the first request and two followed
  // redirects; the third 302 is the one refused. The location "/ws/" has no host and so resolves
  // to the same relay.
  const Opened looping = openAccepted(relay, relay.url(), settings, 3);
  EXPECT_FALSE(looping.result.connection);
  EXPECT_EQ(looping.result.error, "more than 2 redirects");
}

TEST_F(WsConnectionTest, UnreachableRelayGivesAReadableError) {
  const std::string url = "ws://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/ws/";
  const auto opened = openLater(url).get();
  EXPECT_FALSE(opened.connection);
  EXPECT_EQ(opened.error.rfind("cannot connect to 127.0.0.1:", 0), 0u) << opened.error;
  // An IPv6 address without its brackets leaves host and port ambiguous. Only the presence of an
  // error text is checked, not its wording.
  EXPECT_FALSE(openLater("wss://::1:443/ws/").get().error.empty());
}

// Relays that take the connection and then say nothing, or too little: each open ends at its
// (here shortened) time limit with a text that says where it stood.
TEST_F(WsConnectionTest, OpenEndsAtItsTimeLimit) {
  struct Case {
    const char* name;
    HandshakeReply reply;
    const char* step;
  };
  HandshakeReply silent;
  silent.silent = true;
  HandshakeReply dribbling;
  // The time limit covers the whole open and not each wait for data. At 200 ms a byte only about
  // three bytes arrive within 600 ms, and a timer restarted by each byte would not end this open.
  dribbling.byte_interval = 200ms;
  const Case cases[] = {
      {"never answers the upgrade", silent, "waiting for the handshake answer from"},
      {"answers a byte at a time", dribbling, "waiting for the handshake answer from"},
  };
  WsSettings settings;
  settings.open_timeout = 600ms;
  for (const Case& c : cases) {
    relay.setReply(c.reply);
    const auto started = Clock::now();
    auto opening = openLater(relay.url(), settings);
    auto session = relay.accept();
    const auto opened = opening.get();
    const auto took = Clock::now() - started;
    EXPECT_FALSE(opened.connection) << c.name;
    EXPECT_EQ(opened.error.rfind("timed out after 600 ms " + std::string(c.step), 0), 0u)
        << c.name << ": " << opened.error;
    EXPECT_GE(took, 550ms) << c.name;
    EXPECT_LT(took, 5s) << c.name;
    EXPECT_FALSE(opened.cancelled);
  }
}

TEST_F(WsConnectionTest, CancelEndsAnOpenAtOnce) {
  HandshakeReply silent;
  silent.silent = true;
  relay.setReply(silent);
  // A shared slot for the handle that open returns: the lambda below fills it on the loop, and the
  // later cancel reads it there. Both lambdas hold the slot by shared pointer, so it outlives
  // whichever finishes first.
  auto opening =
      loop.call([this] { return std::make_shared<std::shared_ptr<WsConnection::Opening>>(); });
  auto result = loop.start<WsConnection::OpenResult>([this, opening](auto done) {
    *opening = WsConnection::open(loop.io(), relay.url(), "qorl", {}, done);
  });
  // Once the relay has a connection, open has been called, and the cancel posted afterwards runs
  // behind the lambda that stores the handle. The cancel thus meets an open that is waiting for
  // its answer.
  auto session = relay.accept();
  ASSERT_TRUE(session);
  const auto started = Clock::now();
  loop.call([opening] { (*opening)->cancel(); });
  // Checks readiness first, so a cancel that did not end the open fails the test here and does not
  // leave get() blocking.
  ASSERT_EQ(result.wait_for(2s), std::future_status::ready);
  EXPECT_LT(Clock::now() - started, 1s);
  const auto opened = result.get();
  EXPECT_TRUE(opened.cancelled);
  EXPECT_FALSE(opened.connection);
  EXPECT_TRUE(session->waitForDisconnect()) << "the half-open connection is dropped";
}

class WsConnectionTlsTest : public WsConnectionTest {
protected:
  void SetUp() override {
    WsConnectionTest::SetUp();
    ASSERT_TRUE(ca().ok()) << ca().error;
    // OpenSSL takes its default trusted certificates from the file this variable names, which
    // makes the test CA trusted. It is process-wide, so TearDown removes it again.
    setenv("SSL_CERT_FILE", ca().ca_file.c_str(), 1);
  }
  void TearDown() override {
    WsConnectionTest::TearDown();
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
  // The host is the caller's choice because the certificate is checked against the name in the
  // URL, even though the names used here all lead to the same loopback listener.
  static std::string address(const char* host, const TestRelay& server) {
    return std::string("wss://") + host + ":" + std::to_string(server.port()) + "/ws/";
  }
};

TEST_F(WsConnectionTlsTest, TrustedCertificateByAddressAndByName) {
  TestRelay secure(tls(ca().cert_file, ca().key_file));
  ASSERT_TRUE(secure.listening());
  // A numeric host is matched against the certificate's IP addresses and a name against its DNS
  // names, so the one certificate has to carry both.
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

TEST_F(WsConnectionTlsTest, UntrustedOrMismatchedCertificatesFailTheOpen) {
  struct Case {
    const char* name;
    const char* host;
    bool other_cert; // a certificate for other.example
    bool trusted;
    const char* verify_text;
  };
  const Case cases[] = {
      {"untrusted", "127.0.0.1", false, false, "unable to get local issuer certificate"},
      {"address mismatch", "127.0.0.1", true, true, "IP address mismatch"},
      {"name mismatch", "localhost", true, true, "hostname mismatch"},
  };
  for (const Case& c : cases) {
    // In the untrusted case the trust file holds an unrelated certificate, so the issuer of the
    // relay's certificate is not found. The mismatch cases trust the CA, which leaves the host
    // check as the reason for failure.
    setenv("SSL_CERT_FILE", c.trusted ? ca().ca_file.c_str() : ca().other_cert.c_str(), 1);
    TestRelay secure(c.other_cert ? tls(ca().other_cert, ca().other_key)
                                  : tls(ca().cert_file, ca().key_file));
    const Opened opened = openAccepted(secure, address(c.host, secure));
    EXPECT_FALSE(opened.result.connection) << c.name;
    // The agent gives up during the TLS handshake, so the relay never gets a usable session and
    // accept returns null.
    EXPECT_FALSE(opened.session) << c.name;
    EXPECT_NE(opened.result.error.find(c.verify_text), std::string::npos)
        << c.name << ": " << opened.result.error;
  }
}

// The authentication message carries the API key: a secure relay's redirect to a plain address
// is refused before anything is dialled there.
TEST_F(WsConnectionTlsTest, SecureRelayNeverRedirectsToAPlainAddress) {
  TestRelay secure(tls(ca().cert_file, ca().key_file));
  TestRelay plain;
  HandshakeReply moved;
  moved.status = 301;
  moved.location = plain.url();
  secure.setReply(moved);
  const Opened opened = openAccepted(secure, address("127.0.0.1", secure));
  EXPECT_FALSE(opened.result.connection);
  EXPECT_NE(opened.result.error.find("refused redirect from a secure to a plain address"),
            std::string::npos)
      << opened.result.error;
  // The short wait gives a wrongly followed redirect time to arrive; a null session means that no
  // connection came.
  EXPECT_FALSE(plain.accept(300ms)) << "nothing reaches the plain address";
}

TEST_F(WsConnectionTlsTest, OpenEndsAtItsTimeLimitInTheTlsHandshakeOrBeforeTheAnswer) {
  WsSettings settings;
  settings.open_timeout = 600ms;
  // A plain listener under a wss:// address takes the connection and never answers the hello.
  TestRelay mute;
  auto opening = openLater(address("127.0.0.1", mute), settings);
  auto held = mute.accept(2s);
  auto opened = opening.get();
  EXPECT_FALSE(opened.connection);
  EXPECT_EQ(opened.error.rfind("timed out after 600 ms in the TLS handshake with", 0), 0u)
      << opened.error;

  TestRelay secure(tls(ca().cert_file, ca().key_file));
  HandshakeReply silent;
  silent.silent = true;
  secure.setReply(silent);
  opening = openLater(address("127.0.0.1", secure), settings);
  // Here accept returns a session, so TLS is complete and the open is stuck one step later. The
  // same 600 ms limit must then name the wait for the answer and not the TLS handshake.
  auto session = secure.accept();
  ASSERT_TRUE(session) << "TLS was finished";
  opened = opening.get();
  EXPECT_FALSE(opened.connection);
  EXPECT_EQ(opened.error.rfind("timed out after 600 ms waiting for the handshake answer", 0), 0u)
      << opened.error;
}

} // namespace
