// The opening handshake: addresses, the upgrade request, and the checks on the relay's answer.
#include "link/ws_handshake.hpp"

#include <gtest/gtest.h>

namespace {

// Checks the pure text side of the opening handshake: parsing addresses, resolving redirects,
// making keys, building the request and judging the answer. A parsed address feeds both
// resolveRedirect and buildHandshakeRequest, and the sample key and accept value compared in the
// key test are reused as the matching pair in the answer table.
TEST(WsHandshakeUrl, AddressesAreTakenApart) {
  struct Case {
    const char* text;
    bool secure;
    const char* host;
    bool host_is_ip;
    const char* port;
    const char* host_header;
    const char* target;
  };
  // host loses the brackets of an IPv6 address while host_header keeps them. A missing port
  // becomes 443 or 80 by scheme but stays out of host_header, whereas a written port is kept there
  // even if it is the default. A missing path becomes "/".
  const Case cases[] = {
      {"ws://127.0.0.1:8080/ws/", false, "127.0.0.1", true, "8080", "127.0.0.1:8080", "/ws/"},
      {"wss://relay.example.com:443/ws/", true, "relay.example.com", false, "443",
       "relay.example.com:443", "/ws/"},
      {"wss://[::1]:9443/ws/", true, "::1", true, "9443", "[::1]:9443", "/ws/"},
      {"https://relay.example.com/x?y=1", true, "relay.example.com", false, "443",
       "relay.example.com", "/x?y=1"},
      {"http://localhost", false, "localhost", false, "80", "localhost", "/"},
  };
  for (const Case& c : cases) {
    const ParsedWsUrl parsed = parseWsUrl(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error;
    EXPECT_EQ(parsed.url.secure, c.secure) << c.text;
    EXPECT_EQ(parsed.url.host, c.host) << c.text;
    EXPECT_EQ(parsed.url.host_is_ip, c.host_is_ip) << c.text;
    EXPECT_EQ(parsed.url.port, c.port) << c.text;
    EXPECT_EQ(parsed.url.host_header, c.host_header) << c.text;
    EXPECT_EQ(parsed.url.target, c.target) << c.text;
  }
}

TEST(WsHandshakeUrl, UnusableAddressesAreRefused) {
  // In order: an IPv6 address without brackets, a foreign scheme, no scheme, an empty host, a port
  // that is no number, a port above 65535, user information, and an unclosed bracket.
  for (const char* text :
       {"wss://::1:443/ws/", "ftp://relay:21/", "relay:443/ws/", "ws://:80/", "ws://relay:http/",
        "ws://relay:70000/", "ws://user@relay:80/", "wss://[::1/ws/"}) {
    EXPECT_FALSE(parseWsUrl(text).ok()) << text;
  }
}

TEST(WsHandshakeUrl, RedirectLocationsResolveAgainstTheAnsweringAddress) {
  const WsUrl base = parseWsUrl("wss://relay.example.com:443/ws/").url;
  const ParsedWsUrl absolute = resolveRedirect(base, "https://127.0.0.1:81/other/");
  ASSERT_TRUE(absolute.ok());
  // https counts as secure just like wss, so this redirect is no downgrade.
  EXPECT_TRUE(absolute.url.secure);
  EXPECT_EQ(absolute.url.host, "127.0.0.1");
  // From a plain address, a redirect to another plain one is allowed.
  const ParsedWsUrl plain = resolveRedirect(parseWsUrl("ws://relay:80/ws/").url, "ws://other/");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.url.host, "other");
  // The API key follows the link: a verified address never hands it to a plain one.
  const ParsedWsUrl downgrade = resolveRedirect(base, "ws://127.0.0.1:81/other/");
  EXPECT_EQ(downgrade.error,
            "refused redirect from a secure to a plain address: ws://127.0.0.1:81/other/");
  // A location that is just a path keeps the scheme, host and port of the base and replaces the
  // target.
  const ParsedWsUrl path = resolveRedirect(base, "/moved/");
  ASSERT_TRUE(path.ok());
  EXPECT_TRUE(path.url.secure);
  EXPECT_EQ(path.url.host_header, "relay.example.com:443");
  EXPECT_EQ(path.url.target, "/moved/");
}

TEST(WsHandshakeKey, AcceptValueFollowsTheRfcExample) {
  // The accept value is the Base64 form of a SHA-1 hash over the key text and a fixed identifier,
  // so the key goes in as its Base64 text, not decoded.
  EXPECT_EQ(wsAcceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WsHandshakeKey, KeysAreSixteenFreshRandomBytes) {
  const std::string first = makeWsKey();
  const std::string second = makeWsKey();
  EXPECT_EQ(first.size(), 24u); // Base64 of 16 bytes
  // Fifteen of the 16 bytes fill 20 characters, and the last byte takes two more plus "==", so the
  // padding starts at index 22.
  EXPECT_EQ(first.substr(22), "==");
  EXPECT_NE(first, second);
}

TEST(WsHandshakeRequest, CarriesExactlyTheUpgradeHeaders) {
  const WsUrl url = parseWsUrl("wss://[::1]:443/ws/").url;
  // The whole text is compared, so header order, spelling and the closing blank line are all
  // fixed. Adding a header to the request means changing this test.
  EXPECT_EQ(buildHandshakeRequest(url, "a2V5a2V5a2V5a2V5a2V5aw==", "qorl"),
            "GET /ws/ HTTP/1.1\r\n"
            "Host: [::1]:443\r\n"
            "Connection: Upgrade\r\n"
            "Upgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Key: a2V5a2V5a2V5a2V5a2V5aw==\r\n"
            "Sec-WebSocket-Protocol: qorl\r\n"
            "\r\n");
}

TEST(WsHandshakeAnswer, AnswersAreCheckedAsTheRelayRulesSay) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string accept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
  const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
  // This head has no closing blank line, so each case can append its own headers and must then end
  // the head itself.
  const std::string ok_head = "HTTP/1.1 101 Switching Protocols\r\n" + upgrade + accept;
  using Outcome = HandshakeAnswer::Outcome;
  struct Case {
    const char* name;
    std::string head;
    Outcome outcome;
    // Read according to the outcome: the subprotocol when accepted, the location when redirected,
    // and unused when refused.
    const char* subprotocol_or_location;
  };
  // The accepted cases show that header names and tokens match in any case, that Connection may be
  // a list, and that a missing subprotocol is fine. The phrase after 101 does not matter. An
  // extension header is refused even when empty, so its presence decides, not its value. A
  // redirect status without a location is a refusal.
  const Case cases[] = {
      {"qorl", ok_head + "Sec-WebSocket-Protocol: qorl\r\n\r\n", Outcome::accepted, "qorl"},
      {"QORL in capitals", ok_head + "Sec-WebSocket-Protocol: QORL\r\n\r\n", Outcome::accepted,
       "QORL"},
      {"no subprotocol", ok_head + "\r\n", Outcome::accepted, ""},
      {"tokens in other cases and lists",
       "HTTP/1.1 101 OK\r\nupgrade: WebSocket\r\nconnection: keep-alive, UPGRADE\r\n" + accept +
           "\r\n",
       Outcome::accepted, ""},
      {"another subprotocol", ok_head + "Sec-WebSocket-Protocol: chat\r\n\r\n", Outcome::refused,
       ""},
      {"an extension", ok_head + "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
       Outcome::refused, ""},
      {"an empty extension header", ok_head + "Sec-WebSocket-Extensions: \r\n\r\n",
       Outcome::refused, ""},
      {"status 200", "HTTP/1.1 200 OK\r\n" + upgrade + accept + "\r\n", Outcome::refused, ""},
      {"no Connection", "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\n" + accept + "\r\n",
       Outcome::refused, ""},
      {"no Upgrade", "HTTP/1.1 101 OK\r\nConnection: Upgrade\r\n" + accept + "\r\n",
       Outcome::refused, ""},
      {"wrong accept",
       "HTTP/1.1 101 OK\r\n" + upgrade +
           "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n",
       Outcome::refused, ""},
      {"no accept", "HTTP/1.1 101 OK\r\n" + upgrade + "\r\n", Outcome::refused, ""},
      {"redirect", "HTTP/1.1 302 Found\r\nLocation: wss://b:1/ws/\r\n\r\n", Outcome::redirect,
       "wss://b:1/ws/"},
      {"permanent redirect", "HTTP/1.1 308 P\r\nLocation: /x/\r\n\r\n", Outcome::redirect, "/x/"},
      {"redirect without location", "HTTP/1.1 301 Moved\r\n\r\n", Outcome::refused, ""},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", Outcome::refused, ""},
  };
  for (const Case& c : cases) {
    const HandshakeAnswer answer = checkHandshakeAnswer(c.head, key, "qorl");
    EXPECT_EQ(answer.outcome, c.outcome) << c.name << ": " << answer.error;
    if (c.outcome == Outcome::accepted) {
      // The subprotocol is returned as the server spelled it, so "QORL" stays in capitals although
      // it matched "qorl".
      EXPECT_EQ(answer.subprotocol, c.subprotocol_or_location) << c.name;
    } else if (c.outcome == Outcome::redirect) {
      EXPECT_EQ(answer.location, c.subprotocol_or_location) << c.name;
    } else {
      // A refusal must carry some text here; the exact wording is pinned down for one status in
      // the next test.
      EXPECT_FALSE(answer.error.empty()) << c.name;
    }
  }
}

TEST(WsHandshakeAnswer, RefusalsSayWhy) {
  const HandshakeAnswer answer =
      checkHandshakeAnswer("HTTP/1.1 403 Forbidden\r\n\r\n", "dGhlIHNhbXBsZSBub25jZQ==", "qorl");
  // The status code and its phrase are both carried into the message.
  EXPECT_EQ(answer.error, "expected handshake status 101, got 403 Forbidden");
}

} // namespace
