// The open session against the test relay over loopback, plain and TLS: the frames it writes,
// delivery and read-ahead, pings, the size limit, and every way the connection ends.
#include "support/ws_fixture.hpp"

#include <boost/asio/steady_timer.hpp>
#include <future>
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

// Back to back, a message read ahead goes to a reader that asks from outside the session's
// handlers inside readHere() itself; asked from inside a handler, and for the end, it comes on a
// later turn, as read() always does.
TEST_F(WsSessionTest, ReadHereHandsAMessageReadAheadOverAtOnceButNeverInsideAHandler) {
  Opened opened = openRelay();
  ASSERT_TRUE(opened.connection());
  const Connection connection = opened.connection();
  for (const char* text : {"one", "two", "three"}) {
    opened.session->sendText(text);
  }
  // The pong comes once the session has decoded the ping, and so the three messages before it:
  // all three are read ahead.
  opened.session->sendPing("after three");
  const auto pong = opened.session->readFrame();
  ASSERT_TRUE(pong);
  ASSERT_EQ(pong->payload, "after three");
  EXPECT_EQ(read(connection).message, "one");

  struct Seen {
    std::vector<std::string> messages;
    bool nested_ran_inside = false;
    std::promise<void> third;
  };
  auto seen = std::make_shared<Seen>();
  auto arrived = seen->third.get_future();
  const bool ran_inside = loop.call([&connection, seen] {
    connection->readHere([&connection, seen](const WsSession::ReadResult& result) {
      seen->messages.emplace_back(result.message);
      connection->readHere([seen](const WsSession::ReadResult& next) {
        seen->messages.emplace_back(next.message);
        seen->third.set_value();
      });
      seen->nested_ran_inside = seen->messages.size() == 2;
    });
    return seen->messages.size() == 1;
  });
  EXPECT_TRUE(ran_inside) << "a message read ahead is handed over inside readHere";
  ASSERT_EQ(arrived.wait_for(kMargin), std::future_status::ready);
  EXPECT_FALSE(seen->nested_ran_inside) << "never inside the reader's own handler";
  EXPECT_EQ(seen->messages, (std::vector<std::string>{"two", "three"}));

  auto told = endOf(connection);
  opened.session->sendClose(1000, "");
  ASSERT_TRUE(opened.session->readFrame()) << "the close is echoed";
  getWithin(told, kMargin, "the end");
  auto end = std::make_shared<std::promise<int>>();
  auto ended = end->get_future();
  auto called = std::make_shared<bool>(false);
  const bool end_inside = loop.call([&connection, called, end] {
    connection->readHere([called, end](const WsSession::ReadResult& result) {
      *called = true;
      end->set_value(result.close_code);
    });
    return *called;
  });
  EXPECT_FALSE(end_inside) << "the end comes on a later turn";
  ASSERT_EQ(ended.wait_for(kMargin), std::future_status::ready);
  EXPECT_EQ(ended.get(), 1000);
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

// The end is told as soon as the socket says so, while nobody reads (the link is busy with a
// job); the messages that came before it are still read first.
TEST_F(WsSessionTest, TheEndIsToldAtOnceAndMessagesBeforeItAreStillReadFirst) {
  Opened opened = openRelay();
  ASSERT_TRUE(opened.connection());
  const Connection connection = opened.connection();
  auto ended = endOf(connection);
  opened.session->sendText("last job");
  opened.session->sendClose(1001, "restarting");
  ASSERT_TRUE(opened.session->readFrame()) << "the close is echoed at once";
  const Read end = getWithin(ended, kMargin, "the end");
  EXPECT_EQ(end.close_code, 1001);
  EXPECT_FALSE(end.connection_lost);
  EXPECT_EQ(read(connection).message, "last job");
  EXPECT_EQ(read(connection).close_code, 1001);
}

// A relay that stops reading while we write: once our pending output has made no progress for
// the limit, the connection is dropped as lost, also while nobody reads.
TEST_F(WsSessionTest, WritesThatMakeNoProgressDropTheConnectionAsLost) {
  WsSettings settings;
  settings.write_stall_limit = 500ms;
  Opened opened = openRelay(settings);
  ASSERT_TRUE(opened.connection());
  const Connection connection = opened.connection();
  auto ended = endOf(connection);
  const auto started = Clock::now();
  // More than the two sockets' buffers hold: this write never ends while the relay does not read.
  auto stuck = loop.start<std::string>(
      [connection](auto done) { connection->writeText(std::string(32 << 20, 'x'), done); });
  const Read end = getWithin(ended, settings.write_stall_limit + kMargin, "the end");
  const auto took = Clock::now() - started;
  EXPECT_GE(took, settings.write_stall_limit);
  EXPECT_TRUE(end.connection_lost);
  EXPECT_EQ(end.close_code, -1);
  EXPECT_EQ(end.error, "connection lost: no write progress for 500 ms");
  EXPECT_NE(getWithin(stuck, kMargin, "the write"), "");
  EXPECT_TRUE(read(connection).connection_lost);
  EXPECT_TRUE(opened.session->waitForDisconnect());
}

// Pings that come while our writes are held up get one pong, for the latest of them: a relay
// that pings and stops reading cannot grow our queue.
TEST_F(WsSessionTest, PingsWhileOurWritesAreHeldUpGetOnePongForTheLatest) {
  Opened opened = openRelay();
  ASSERT_TRUE(opened.connection());
  const Connection connection = opened.connection();
  const std::string big(32 << 20, 'x'); // more than the two sockets' buffers hold
  auto written = std::make_shared<std::promise<std::string>>();
  loop.call(
      [&] { connection->writeText(big, [written](std::string e) { written->set_value(e); }); });
  for (int k = 1; k <= 1000; ++k) {
    ASSERT_TRUE(opened.session->sendPing(std::to_string(k)));
  }
  opened.session->sendText("after the pings");
  EXPECT_EQ(read(connection).message, "after the pings") << "every ping before it taken in";
  const std::size_t held = loop.call([&] { return connection->heldBytes(); });
  EXPECT_LT(held, big.size() + 1024) << "one pong waits, not a thousand";

  const auto text = opened.session->readFrame(kMargin);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->payload.size(), big.size());
  const auto pong = opened.session->readFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, kOpPong);
  EXPECT_EQ(pong->payload, "1000");
  EXPECT_FALSE(opened.session->readFrame(300ms)) << "no pong for the older pings";
  auto writing = written->get_future();
  EXPECT_EQ(getWithin(writing, kMargin, "the write"), "");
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
  const auto result = getWithin(reading, kMargin, "the read");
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
  getWithin(closing, kMargin, "the close");
  const auto result = getWithin(reading, kMargin, "the read");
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
  auto closing = closeLater(opened.connection()); // the relay never answers
  getWithin(closing, settings.close_wait + kMargin, "the close");
  const auto took = Clock::now() - started;
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 3s);
  const auto result = getWithin(reading, kMargin, "the read");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.close_code, -1);
  EXPECT_FALSE(result.connection_lost);
  EXPECT_EQ(result.error, "the relay did not answer the close in time");
  EXPECT_TRUE(opened.session->waitForDisconnect());
  auto closing_again = closeLater(opened.connection()); // does nothing
  getWithin(closing_again, kMargin, "the second close");
}

TEST_F(WsSessionTest, RelayThatGoesAwayDuringOurCloseEndsIt) {
  Opened opened = openRelay();
  ASSERT_TRUE(opened.connection());
  auto reading = readLater(opened.connection());
  auto closing = closeLater(opened.connection());
  ASSERT_TRUE(opened.session->readFrame());
  opened.session->drop();
  EXPECT_EQ(closing.wait_for(3s), std::future_status::ready);
  const auto result = getWithin(reading, kMargin, "the read");
  EXPECT_EQ(result.close_code, -1);
  EXPECT_FALSE(result.connection_lost) << "our own close, not a lost link";
}

// A relay that stopped reading with our send buffer full, then closed: our echo cannot go out,
// yet a close of ours, and the read, end within the close wait.
TEST_F(WsSessionTest, CloseEndsInTimeWhenTheRelayStopsReadingWithOurSendBufferFull) {
  WsSettings settings;
  settings.close_wait = 500ms;
  Opened opened = openRelay(settings);
  ASSERT_TRUE(opened.connection());
  const Connection connection = opened.connection();
  // More than the two sockets' buffers hold: this write never ends while the relay does not read.
  auto stuck = loop.start<std::string>(
      [connection](auto done) { connection->writeText(std::string(32 << 20, 'x'), done); });
  auto reading = readLater(connection);
  opened.session->sendClose(1001, "restarting");
  // The session has taken the relay's close in once it refuses new writes.
  bool relay_close_seen = false;
  for (int k = 0; k < 500 && !relay_close_seen; ++k) {
    auto answer = std::make_shared<std::string>();
    loop.call([&] { connection->writeText("probe", [answer](std::string e) { *answer = e; }); });
    relay_close_seen = loop.call([answer] { return *answer; }) == "the connection is closed";
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(relay_close_seen);

  const auto started = Clock::now();
  auto closing = closeLater(connection);
  const bool ended = closing.wait_for(settings.close_wait + 2s) == std::future_status::ready;
  const auto took = Clock::now() - started;
  if (!ended) {
    opened.session.reset(); // the relay's socket goes with a reset: the stuck close ends
  }
  ASSERT_TRUE(ended) << "the close waited past its limit";
  EXPECT_LT(took, settings.close_wait + 1s);
  EXPECT_EQ(reading.get().close_code, 1001) << "the relay's code stands";
  EXPECT_NE(stuck.get(), "");
}

// Messages that cross our close on the wire (the relay wrote them before our close reached it)
// go to the reader like any other, and the close is over only once the reader has come back
// from the last of them, or at the close wait when it does not.
TEST_F(WsSessionTest, MessagesThatCrossOurCloseAreReadAndTheCloseWaitsForTheReader) {
  struct Case {
    const char* name;
    std::chrono::milliseconds last_message_takes; // how long the reader holds the last one
    bool close_after_reader;                      // else at the close wait
  };
  const Case cases[] = {
      {"reader back soon", 300ms, true},
      {"reader stuck", 60s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsSettings settings;
    settings.close_wait = 1500ms;
    Opened opened = openRelay(settings);
    ASSERT_TRUE(opened.connection());
    const Connection connection = opened.connection();

    // The reader, on the loop thread: records each message, holds the last one a while.
    struct Reader {
      std::vector<std::string> messages;
      bool back_from_last = false;
      std::shared_ptr<boost::asio::steady_timer> hold;
    };
    auto reader = std::make_shared<Reader>();
    auto reader_ended = std::make_shared<std::promise<Read>>();
    auto read_on = std::make_shared<std::function<void()>>();
    *read_on = [&, reader, reader_ended, read_on_weak = std::weak_ptr(read_on)] {
      connection->read([&, reader, reader_ended, read_on_weak](const WsSession::ReadResult& r) {
        auto again = read_on_weak.lock();
        if (!r.ok) {
          reader_ended->set_value(Read{false, {}, r.close_code, r.connection_lost, r.error});
          return;
        }
        reader->messages.emplace_back(r.message);
        if (r.message != "last") {
          (*again)();
          return;
        }
        reader->hold = std::make_shared<boost::asio::steady_timer>(loop.io(), c.last_message_takes);
        reader->hold->async_wait([reader, again](const boost::system::error_code& ec) {
          if (ec) {
            return;
          }
          reader->back_from_last = true;
          (*again)();
        });
      });
    };
    loop.call([&] { (*read_on)(); });

    auto back_at_close = std::make_shared<std::promise<bool>>();
    const auto started = Clock::now();
    loop.call([&] {
      connection->close(
          1000, "", [reader, back_at_close] { back_at_close->set_value(reader->back_from_last); });
    });
    const auto close = opened.session->readFrame();
    ASSERT_TRUE(close && close->opcode == kOpClose);
    for (const char* message : {"job 1", "job 2", "last"}) {
      opened.session->sendText(message);
    }
    opened.session->sendClose(1000);

    auto closed = back_at_close->get_future();
    ASSERT_EQ(closed.wait_for(settings.close_wait + 2s), std::future_status::ready);
    const auto took = Clock::now() - started;
    EXPECT_EQ(closed.get(), c.close_after_reader);
    if (c.close_after_reader) {
      EXPECT_GE(took, c.last_message_takes - 50ms);
      EXPECT_LT(took, settings.close_wait);
      auto ended = reader_ended->get_future();
      ASSERT_EQ(ended.wait_for(2s), std::future_status::ready);
      EXPECT_EQ(ended.get().close_code, 1000) << "the relay's answer ends the read as ever";
    } else {
      EXPECT_GE(took, settings.close_wait - 100ms);
      EXPECT_LT(took, settings.close_wait + 1s);
    }
    loop.call([&] {
      EXPECT_EQ(reader->messages, (std::vector<std::string>{"job 1", "job 2", "last"}));
      if (reader->hold) {
        reader->hold->cancel();
      }
      *read_on = nullptr;
    });
  }
}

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

} // namespace
