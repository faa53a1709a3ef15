// The relay's wire formats: addresses, the authentication message's bytes, message decoding and
// close code names.
#include "link/base64.hpp"
#include "link/relay_protocol.hpp"
#include "support/base64_reference.hpp"
#include "support/relay_message_reference.hpp"

#include <functional>
#include <gtest/gtest.h>

namespace {

TEST(EndpointAddress, SchemeHostPortAndPath) {
  struct Case {
    Config::ServerGroup server;
    std::string address;
  };
  const Case cases[] = {
      {{"relay.example", "443", "no"}, "ws://relay.example:443/ws/"},
      // only the exact text "no" turns TLS off
      {{"relay.example", "443", "No"}, "wss://relay.example:443/ws/"},
      {{"relay.example", "443", "NO"}, "wss://relay.example:443/ws/"},
      {{"relay.example", "443", "false"}, "wss://relay.example:443/ws/"},
      {{"relay.example", "443", ""}, "wss://relay.example:443/ws/"},
      {{"relay.example", "443", " no"}, "wss://relay.example:443/ws/"},
      // the usual port is written all the same
      {{"192.0.2.10", "443", "yes"}, "wss://192.0.2.10:443/ws/"},
      {{"192.0.2.10", "80", "no"}, "ws://192.0.2.10:80/ws/"},
      {{"[::1]", "8443", "yes"}, "wss://[::1]:8443/ws/"},
      // nothing is checked or trimmed
      {{"::1", "", "yes"}, "wss://::1:/ws/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(endpointAddress(c.server), c.address) << c.server.Secure;
  }
}

TEST(AuthMessage, ExactBytes) {
  struct Case {
    const char* account;
    const char* id;
    const char* user;
    const char* key;
    std::string bytes;
  };
  const Case cases[] = {
      {"acme", "1", "bob", "k3y",
       "{\"account\":\"acme\",\"auth\":{\"key\":\"k3y\",\"user\":\"bob\"},\"id\":\"1\","
       "\"thread\":\"qorl\"}\n"},
      {"acme", "1", "", "",
       "{\"account\":\"acme\",\"auth\":{\"key\":\"\",\"user\":\"\"},\"id\":\"1\","
       "\"thread\":\"qorl\"}\n"},
      // HTML-sensitive characters and line separators are escaped
      {"a&b<c>", "7", "u\u2028v", "k\u2029\"\\",
       "{\"account\":\"a\\u0026b\\u003cc\\u003e\",\"auth\":{\"key\":\"k\\u2029\\\"\\\\\","
       "\"user\":\"u\\u2028v\"},\"id\":\"7\",\"thread\":\"qorl\"}\n"},
      // a byte that is not UTF-8 becomes U+FFFD
      {"x\xff", "1", "u", "k",
       "{\"account\":\"x\xef\xbf\xbd\",\"auth\":{\"key\":\"k\",\"user\":\"u\"},\"id\":\"1\","
       "\"thread\":\"qorl\"}\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(authMessage(c.account, c.id, c.user, c.key), c.bytes) << c.account;
  }
}

struct DecodeCase {
  const char* name;
  std::string text;
  std::optional<std::int64_t> session_id;
  std::int64_t status;
  Message::BodyGroup body;
};

TEST(DecodeMessage, DecodesFields) {
  const DecodeCase cases[] = {
      {"auth confirmation", R"({"Head":{"session_id":42,"status":1}})", 42, 1, {}},
      {"keys in any case", R"({"HEAD":{"STATUS":1,"Session_Id":5}})", 5, 1, {}},
      {"session id 0 is present", R"({"Head":{"session_id":0,"status":1}})", 0, 1, {}},
      {"session id null is absent", R"({"Head":{"session_id":null,"status":1}})", {}, 1, {}},
      {"null text", "null", {}, 0, {}},
      {"empty object", "{}", {}, 0, {}},
      {"white space around", " \n\t{\"head\":{\"status\":2}} \r\n", {}, 2, {}},
      {"null groups", R"({"Head":null,"Body":null})", {}, 0, {}},
      {"unknown keys at every level",
       R"({"x":[1,{}],"Head":{"status":1,"y":"z"},"Body":{"socket":"h:1","extra":1.5}})",
       {},
       1,
       {"", 0, "", "h:1", "", ""}},
      {"all body fields",
       R"({"Head":{"status":7},"Body":{"error":"e","error_code":-9223372036854775808,)"
       R"("error_description":"gone","socket":"s:9","name":"q","payload":"aGk="}})",
       {},
       7,
       {"e", INT64_MIN, "gone", "s:9", "q", "aGk="}},
      {"null fields stay empty",
       R"({"Head":{"status":null},"Body":{"error":null,"error_code":null,"name":"q"}})",
       {},
       0,
       {"", 0, "", "", "q", ""}},
      {"later spelling wins",
       R"({"Body":{"name":"a","NAME":"b"},"head":{"status":1}})",
       {},
       1,
       {"", 0, "", "", "b", ""}},
      {"largest int64", R"({"Head":{"status":9223372036854775807}})", {}, INT64_MAX, {}},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedMessage decoded = decodeMessage(c.text);
    ASSERT_TRUE(decoded.ok()) << decoded.error;
    EXPECT_EQ(decoded.message.Head.SessionId, c.session_id);
    EXPECT_EQ(decoded.message.Head.Status, c.status);
    const Message::BodyGroup& body = decoded.message.Body;
    EXPECT_EQ(body.Error, c.body.Error);
    EXPECT_EQ(body.ErrorCode, c.body.ErrorCode);
    EXPECT_EQ(body.ErrorDescription, c.body.ErrorDescription);
    EXPECT_EQ(body.Socket, c.body.Socket);
    EXPECT_EQ(body.Name, c.body.Name);
    EXPECT_EQ(body.Payload, c.body.Payload);
  }
}

TEST(DecodeMessage, RefusesWholeMessage) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"Head":{"status":"1"}})", "member \"status\" is not a 64-bit integer"},
      {R"({"Head":{"status":1.5}})", "member \"status\" is not a 64-bit integer"},
      {R"({"Head":{"status":1.0}})", "member \"status\" is not a 64-bit integer"},
      {R"({"Head":{"status":1e2}})", "member \"status\" is not a 64-bit integer"},
      {R"({"Head":{"status":9223372036854775808}})", "member \"status\" is not a 64-bit integer"},
      {R"({"Head":{"status":true}})", "member \"status\" is not a 64-bit integer"},
      {R"({"Head":{"session_id":"5","status":1}})",
       "member \"session_id\" is not a 64-bit integer"},
      {R"({"Body":{"error_code":"x"}})", "member \"error_code\" is not a 64-bit integer"},
      {R"({"Body":{"payload":5}})", "member \"payload\" is not a string"},
      {R"({"Body":{"Socket":["h:1"]}})", "member \"socket\" is not a string"},
      {R"({"Head":[1]})", "member \"Head\" is not an object"},
      {R"({"body":"x"})", "member \"Body\" is not an object"},
      {"[1]", "the message is not a JSON object"},
      {"1", "the message is not a JSON object"},
      {"\"text\"", "the message is not a JSON object"},
  };
  for (const Case& c : cases) {
    const DecodedMessage decoded = decodeMessage(c.text);
    EXPECT_EQ(decoded.error, c.error) << c.text;
  }
}

TEST(DecodeMessage, RefusesTextThatIsNotOneJsonValue) {
  const std::string texts[] = {
      "",
      "hi",
      R"({"Head":{"status":1}} x)",
      R"({"Head":{"status":1}}{})",
      "{\"Body\":{\"name\":\"\xff\"}}", // invalid UTF-8
      R"({"Head":{"status":1})",        // cut short
  };
  for (const std::string& text : texts) {
    const DecodedMessage decoded = decodeMessage(text);
    EXPECT_FALSE(decoded.ok()) << text;
    EXPECT_EQ(decoded.error.rfind("invalid JSON: ", 0), 0u) << decoded.error;
  }
}

TEST(DecodeMessage, NothingOfARefusedMessageIsKept) {
  // The socket decodes before the payload fails; it must not leak out.
  const DecodedMessage decoded =
      decodeMessage(R"({"Head":{"status":1},"Body":{"socket":"h:1","payload":1}})");
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.message.Head.Status, 0);
  EXPECT_EQ(decoded.message.Body.Socket, "");
}

// The payload is read where it lies in the message; a spelling with JSON escapes takes a slower
// road. Either way the printer must get the bytes the previous decoder gave, and what it refused
// stays refused with the same text.
TEST(DecodeMessage, PayloadSpellingsGiveThePreviousBytes) {
  struct Case {
    const char* name;
    std::string payload_json;         // the payload's JSON string, quotes included
    bool in_place;                    // read without a copy
    std::optional<std::string> bytes; // what reaches the printer; nothing: refused
  };
  // 96 characters of Base64 for the vector path's 32-character blocks, and their bytes.
  const std::string blocks(96, 'Q');
  std::string blocks_bytes;
  for (int i = 0; i < 24; ++i) {
    blocks_bytes += "A\x04\x10";
  }
  const Case cases[] = {
      {"plain", R"("aGVsbG8/Pz8=")", true, "hello???"},
      {"escaped solidus", R"("aGVsbG8\/Pz8=")", false, "hello???"},
      {"escaped solidus at the end", R"("Pz8\/")", false, "???"},
      {"CR LF escapes", R"("aGVs\r\nbG8=\r\n")", false, "hello"},
      {"LF escapes", R"("aGVs\nbG8=\n")", false, "hello"},
      {"unicode escapes", R"("\u0061Gk=")", false, "hi"},
      {"real line break inside the string", "\"aGVs\nbG8=\"", false, {}},
      {"real CR inside the string", "\"aGVs\rbG8=\"", false, {}},
      {"empty", R"("")", true, ""},
      {"one pad", R"("aGk=")", true, "hi"},
      {"two pads", R"("aA==")", true, "h"},
      {"no pad where one is due", R"("aGk")", true, {}},
      {"pad inside", R"("aG=k")", true, {}},
      // long enough for the vector path's blocks, with what ends the run after them
      {"blocks, then one pad", '"' + blocks + "UFA=\"", true, blocks_bytes + "PP"},
      {"blocks only", '"' + blocks + '"', true, blocks_bytes},
      {"blocks, then an escape", '"' + blocks + R"(\/Pz8")", false, blocks_bytes + "\xfc\xfc\xfc"},
      {"blocks, then a refused character", '"' + blocks + "-AAA\"", true, {}},
      {"blocks, then UTF-8", '"' + blocks + "\xc3\xa9==\"", true, {}},
      {"blocks, then a missing pad", '"' + blocks + "AAA\"", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text =
        R"({"Head":{"status":1},"Body":{"socket":"h:1","payload":)" + c.payload_json + "}}";
    DecodedMessage decoded = decodeMessage(text);
    const ReferenceMessage expected = referenceDecodeMessage(text);
    EXPECT_TRUE(sameAsReference(decoded, expected)) << decoded.error << " / " << expected.error;
    if (!decoded.ok()) {
      EXPECT_FALSE(c.bytes.has_value()) << decoded.error;
      continue;
    }
    const std::string_view payload = decoded.message.Body.Payload;
    const bool lies_in_text =
        std::less_equal<>()(text.data(), payload.data()) &&
        std::less_equal<>()(payload.data() + payload.size(), text.data() + text.size());
    EXPECT_EQ(lies_in_text, c.in_place);
    // What was decoded as the message was read is the payload's own decoding.
    EXPECT_EQ(decoded.payload_read_ahead.has_value(), c.in_place);
    const auto bytes = decodePayload(decoded);
    EXPECT_EQ(bytes, referenceDecodeBase64(expected.payload));
    EXPECT_EQ(bytes, c.bytes);
  }
}

// Members are read as the JSON library's documents held them: an exact repeat of a key takes the
// place of its first appearance with its last value, so these messages keep their old meaning.
// A payload decoded as the message was read counts only if it is the one that stays.
TEST(DecodeMessage, RepeatedKeysAsBefore) {
  const std::string texts[] = {
      R"({"Body":{"name":"a","NAME":"b","name":"c"}})",
      R"({"Head":{"status":"x","status":1}})",
      R"({"Head":{"status":1,"status":"x"}})",
      R"({"Head":{"status":1},"Head":null})",
      R"({"Head":{"status":1},"head":{"status":2},"Head":{"status":3}})",
      R"({"Body":{"payload":"aGk="},"Body":{"payload":"aA=="},"BODY":{"name":"q"}})",
      R"({"Body":5,"Body":{"socket":"h:1"}})",
      R"({"Body":{"socket":"h:1"},"Body":[1]})",
      R"({"x":{"Body":{"name":"deep"}},"Body":{"x":{"name":"deeper"},"name":"q"}})",
      R"({"B\u006fdy":{"p\u0061yload":"aGk="},"Head":{"st\u0061tus":1}})",
      R"({"Body":{"payload":"aGk","PAYLOAD":"aA=="}})",
      R"({"Body":{"payload":"aGk=","Payload":"aG"}})",
      R"({"Body":{"payload":"aGk=","payload":"aA"}})",
      R"({"Body":{"payload":"aGk","payload":"aA=="}})",
      R"({"Body":{"payload":"aGk=","payload":null}})",
      R"({"Body":{"payload":"aGk="},"Body":{"name":"q"}})",
      R"({"Body":{"payload":"a?=="},"body":{"payload":"aGk="}})",
      R"({"payload":"aGk=","Head":{"payload":"aG"},"Body":{"x":{"payload":"aG"},"payload":"aA=="}})",
      "{\"Body\":{\"payload\" :\t\"aGk=\" , \"name\":\"q\"}}",
      R"({"Body":{"payload":"aGk=","PAYLOAD":"a\u0041=="}})",
      R"({"Body":{"p\u0061yload":"aG","payload":"aGk="}})",
  };
  for (const std::string& text : texts) {
    DecodedMessage decoded = decodeMessage(text);
    const ReferenceMessage expected = referenceDecodeMessage(text);
    EXPECT_TRUE(sameBytesAsReference(decoded, expected)) << text;
    EXPECT_TRUE(sameAsReference(decoded, expected))
        << text << ": " << decoded.error << " / " << expected.error << ", name "
        << decoded.message.Body.Name << " / " << expected.message.Body.Name << ", status "
        << decoded.message.Head.Status << " / " << expected.message.Head.Status;
  }
}

TEST(CloseStatusName, TableAndFallback) {
  const std::pair<int, const char*> cases[] = {
      {1000, "StatusNormalClosure"},
      {1001, "StatusGoingAway"},
      {1004, "statusReserved"},
      {1005, "StatusNoStatusRcvd"},
      {1007, "StatusInvalidFramePayloadData"},
      {1014, "StatusBadGateway"},
      {1015, "StatusTLSHandshake"},
      {1016, "StatusCode(1016)"},
      {999, "StatusCode(999)"},
      {4000, "StatusCode(4000)"},
      {-1, "StatusCode(-1)"},
  };
  for (const auto& [code, name] : cases) {
    EXPECT_EQ(closeStatusName(code), name) << code;
  }
}

} // namespace
