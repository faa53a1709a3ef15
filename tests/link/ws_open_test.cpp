// The open against the test relay over loopback, plain and TLS: the upgrade answers it refuses,
// the subprotocol, redirects, unreachable relays, its time limit and its cancellation, and
// certificate checks.
#include "support/ws_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using namespace ws_test;
using Clock = std::chrono::steady_clock;

// Drives an open from the client's side while the test plays the relay, then checks the result
// handed back: a connection, or an error text. A test that needs a special answer gives it to the
// relay with setReply() before the open starts. The open runs on the loop, so the test thread is
// free to accept the connection and then wait on the future. Error texts are matched by a part or
// by their beginning, so rewording a message in the client can break tests here.
class WsOpenTest : public WsTest {};
class WsOpenTlsTest : public WsTlsTest {};

TEST_F(WsOpenTest, BytesInTheSameSegmentAsTheAnswerBelongToTheStream) {
  HandshakeReply reply;
  // A whole unmasked text frame: 0x81 is final plus text, 0x05 the length of "early". The literal
  // is split because a hex escape takes every hex digit after it, and the "ea" of "early" would be
  // read into \x05.
  reply.first_frame = std::string("\x81\x05") + "early";
  relay.setReply(reply);
  Opened opened = openRelay();
  ASSERT_TRUE(opened.connection());
  // Fails if the open drops what it read past the end of the answer head instead of passing it on
  // to the session.
  EXPECT_EQ(read(opened.connection()).message, "early");
}

TEST_F(WsOpenTest, HandshakeAnswersThatAreRefused) {
  struct Case {
    const char* name;
    HandshakeReply reply;
    const char* error_part;
  };
  HandshakeReply other;
  other.subprotocol = "chat";
  HandshakeReply extension;
  extension.extensions = "permessage-deflate";
  HandshakeReply status;
  status.status = 503;
  HandshakeReply accept;
  accept.bad_accept = true;
  HandshakeReply huge;
  // The filler alone is 17408 bytes, past the 16384 the head may have, whatever the other headers
  // add.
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
    Opened opened = openAccepted(relay, relay.url());
    EXPECT_FALSE(opened.result.connection) << c.name;
    EXPECT_NE(opened.result.error.find(c.error_part), std::string::npos)
        << c.name << ": " << opened.result.error;
  }
}

TEST_F(WsOpenTest, SubprotocolInCapitalsOrNoneIsAccepted) {
  // "QORL" differs from the offered "qorl" only in case. The connection reports the relay's own
  // spelling, and an empty string when the relay chose none.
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

TEST_F(WsOpenTest, RedirectsAreFollowedOnANewConnectionUpToTheLimit) {
  TestRelay target;
  HandshakeReply moved;
  moved.status = 302;
  moved.location = target.url();
  relay.setReply(moved);
  // Started without waiting for the result: this thread must first accept at both relays, in the
  // order the open dials them.
  auto opening = openLater(relay.url());
  EXPECT_TRUE(relay.accept());
  auto session = target.accept();
  const auto opened = opening.get();
  ASSERT_TRUE(opened.connection) << opened.error;
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->upgraded());

  // A relay that redirects to itself for ever.
  moved.location = "/ws/";
  // The status is still 302. The new location is a bare path, so it has to be resolved against the
  // address that was just asked.
  relay.setReply(moved);
  WsSettings settings;
  settings.max_redirects = 2;
  // Three connections are accepted: the first one and the two redirects allowed. The third answer
  // is a redirect too, and that one exceeds the limit.
  const Opened looping = openAccepted(relay, relay.url(), settings, 3);
  EXPECT_FALSE(looping.result.connection);
  EXPECT_EQ(looping.result.error, "more than 2 redirects");
}

TEST_F(WsOpenTest, UnreachableRelayGivesAReadableError) {
  const std::string url = "ws://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/ws/";
  const auto opened = openLater(url).get();
  EXPECT_FALSE(opened.connection);
  // rfind with position 0 matches only at the start, so this checks the beginning of the text and
  // leaves the port open.
  EXPECT_EQ(opened.error.rfind("cannot connect to 127.0.0.1:", 0), 0u) << opened.error;
  // An IPv6 address without brackets leaves unclear where the host ends and the port begins. Only
  // some error is required, not a certain text.
  EXPECT_FALSE(openLater("wss://::1:443/ws/").get().error.empty());
}

// Relays that take the connection and then say nothing, or too little: each open ends at its
// (here shortened) time limit with a text that says where it stood.
TEST_F(WsOpenTest, OpenEndsAtItsTimeLimit) {
  struct Case {
    const char* name;
    HandshakeReply reply;
    const char* step;
  };
  HandshakeReply silent;
  silent.silent = true;
  HandshakeReply dribbling;
  // At 200 ms a byte, about three bytes arrive within the 600 ms limit. A limit that started
  // afresh with each byte would never run out here.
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
    // Held until the end of the round, so that the relay's side stays open and the time limit, not
    // a disconnect, ends the open.
    auto session = relay.accept();
    const auto opened = opening.get();
    const auto took = Clock::now() - started;
    EXPECT_FALSE(opened.connection) << c.name;
    EXPECT_EQ(opened.error.rfind("timed out after 600 ms " + std::string(c.step), 0), 0u)
        << c.name << ": " << opened.error;
    // The lower bound leaves 50 ms of slack; the upper one is wide, to catch an open that hangs
    // without failing on a slow machine.
    EXPECT_GE(took, 550ms) << c.name;
    EXPECT_LT(took, 5s) << c.name;
    EXPECT_FALSE(opened.cancelled);
  }
}

TEST_F(WsOpenTest, CancelEndsAnOpenAtOnce) {
  HandshakeReply silent;
  silent.silent = true;
  relay.setReply(silent);
  // The opening exists only once openWsSession() returns on the loop, so a shared holder carries
  // it from there to the later cancel. Both uses run on the loop and need no lock.
  auto opening = loop.call([this] { return std::make_shared<std::shared_ptr<WsOpening>>(); });
  auto result = loop.start<WsOpenResult>([this, opening](auto done) {
    *opening = openWsSession(loop.io(), relay.url(), "qorl", {}, done);
  });
  // Once the relay has accepted, the cancel meets an open that is already connected and waiting
  // for its answer.
  auto session = relay.accept();
  ASSERT_TRUE(session);
  const auto started = Clock::now();
  loop.call([opening] { (*opening)->cancel(); });
  ASSERT_EQ(result.wait_for(2s), std::future_status::ready);
  EXPECT_LT(Clock::now() - started, 1s);
  const auto opened = result.get();
  EXPECT_TRUE(opened.cancelled);
  EXPECT_FALSE(opened.connection);
  EXPECT_TRUE(session->waitForDisconnect()) << "the half-open connection is dropped";
}

TEST_F(WsOpenTlsTest, UntrustedOrMismatchedCertificatesFailTheOpen) {
  struct Case {
    const char* name;
    const char* host;
    bool other_cert; // a certificate for other.example
    bool trusted;
    const char* verify_text;
  };
  // Both mismatch cases trust the issuer, so only the host check can fail. An address and a name
  // are checked separately and give different texts.
  const Case cases[] = {
      {"untrusted", "127.0.0.1", false, false, "unable to get local issuer certificate"},
      {"address mismatch", "127.0.0.1", true, true, "IP address mismatch"},
      {"name mismatch", "localhost", true, true, "hostname mismatch"},
  };
  for (const Case& c : cases) {
    // OpenSSL takes its default trusted certificates from this variable, so it is set before the
    // open. The untrusted case names a certificate that did not issue the relay's.
    setenv("SSL_CERT_FILE", c.trusted ? ca().ca_file.c_str() : ca().other_cert.c_str(), 1);
    TestRelay secure(c.other_cert ? tls(ca().other_cert, ca().other_key)
                                  : tls(ca().cert_file, ca().key_file));
    const Opened opened = openAccepted(secure, address(c.host, secure));
    EXPECT_FALSE(opened.result.connection) << c.name;
    EXPECT_FALSE(opened.session) << c.name;
    EXPECT_NE(opened.result.error.find(c.verify_text), std::string::npos)
        << c.name << ": " << opened.result.error;
  }
}

// The authentication message carries the API key: a secure relay's redirect to a plain address
// is refused before anything is dialled there.
TEST_F(WsOpenTlsTest, SecureRelayNeverRedirectsToAPlainAddress) {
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
  // The open has already ended, so a connection made by mistake would be waiting here to be
  // accepted.
  EXPECT_FALSE(plain.accept(300ms)) << "nothing reaches the plain address";
}

TEST_F(WsOpenTlsTest, OpenEndsAtItsTimeLimitInTheTlsHandshakeOrBeforeTheAnswer) {
  WsSettings settings;
  settings.open_timeout = 600ms;
  // A plain listener under a wss:// address takes the connection and never answers the hello.
  TestRelay mute;
  auto opening = openLater(address("127.0.0.1", mute), settings);
  // Keeps the TCP connection open, so the handshake stalls instead of failing.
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
  // A session here shows that the TLS handshake is over, so the limit must run out in the next
  // step and the error must name that one.
  auto session = secure.accept();
  ASSERT_TRUE(session) << "TLS was finished";
  opened = opening.get();
  EXPECT_FALSE(opened.connection);
  EXPECT_EQ(opened.error.rfind("timed out after 600 ms waiting for the handshake answer", 0), 0u)
      << opened.error;
}

} // namespace
