// Strict Base64 decoding of print payloads.
#include "link/base64.hpp"
#include "support/base64_reference.hpp"
#include "support/test_relay.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <optional>

namespace {

// The relay message's reader decodes a payload in two steps: the run of whole quanta as it comes
// to it, then the rest once the parser has found the string's end.
template <std::size_t (*decodeRun)(std::string_view, std::string&)>
bool decodeRunThenRest(std::string_view text, std::string& out) {
  const std::size_t taken = decodeRun(text, out);
  std::string rest;
  if (!::decodeBase64(text.substr(taken), rest)) {
    out.clear();
    return false;
  }
  out += rest;
  return true;
}

// Every case runs through the decoder the agent uses (AVX2 blocks where this processor has them),
// through the scalar path alone, which is all that ARM boards run, and through both in two steps.
struct DecoderPath {
  const char* name;
  bool (*decode)(std::string_view, std::string&);
};
// Names the path in the test's name and in failure messages.
void PrintTo(const DecoderPath& path, std::ostream* out) {
  *out << path.name;
}

class DecodeBase64 : public testing::TestWithParam<DecoderPath> {
protected:
  static std::optional<std::string> decodeBase64(std::string_view text) {
    std::string out;
    if (!GetParam().decode(text, out)) {
      return std::nullopt;
    }
    return out;
  }
  static bool decodeBase64(std::string_view text, std::string& out) {
    return GetParam().decode(text, out);
  }
};

INSTANTIATE_TEST_SUITE_P(
    Paths, DecodeBase64,
    testing::Values(DecoderPath{"AsTheAgentDecodes", ::decodeBase64},
                    DecoderPath{"ScalarPathAlone", ::decodeBase64Scalar},
                    DecoderPath{"RunThenRest", decodeRunThenRest<::decodeBase64Run>},
                    DecoderPath{"ScalarRunThenRest", decodeRunThenRest<::decodeBase64RunScalar>}),
    [](const testing::TestParamInfo<DecoderPath>& info) { return std::string(info.param.name); });

TEST_P(DecodeBase64, Accepts) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"aGk=", "hi"},
      {"aGkh", "hi!"},
      {"aA==", "h"},
      {"AP8A/+7d", std::string("\x00\xff\x00\xff\xee\xdd", 6)},
      {"+/+/", "\xfb\xff\xbf"},
      // lines broken by LF or CRLF, and stray CR/LF anywhere
      {"aGVs\nbG8=\n", "hello"},
      {"aGVs\r\nbG8=\r\n", "hello"},
      {"\r\na\nG\rV\nsbG8=", "hello"},
      {"aG\nk=", "hi"},
      {"aGk=\n", "hi"},
      {"\n", ""},
      // leftover bits are not checked
      {"aGl=", "hi"},
      {"aB==", "h"},
  };
  for (const auto& [text, bytes] : cases) {
    const auto decoded = decodeBase64(text);
    ASSERT_TRUE(decoded.has_value()) << text;
    EXPECT_EQ(*decoded, bytes) << text;
  }
}

TEST_P(DecodeBase64, Refuses) {
  const std::string cases[] = {
      "aGk",         // missing pad
      "aA",          // missing pad
      "aA=",         // short pad
      "a",           // a lone character
      "aGk=aGk=",    // data after padding
      "aA==aA==",    // data after padding
      "aGk==",       // a pad too many
      "====",        // nothing but pads
      "a===",        // pad in the second place
      "=aGk",        // pad first
      "aG=k",        // pad in the middle of a quantum
      "aG k=",       // blank
      "aGk=\t",      // tab
      "aGk-",        // URL alphabet
      "aGk_",        // URL alphabet
      "aGk\xc3\xa9", // non-ASCII
      std::string("aG\0k=", 5),
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(decodeBase64(text).has_value()) << text;
  }
}

TEST_P(DecodeBase64, AllByteValuesRoundTrip) {
  // 256 bytes encoded by coreutils' base64, wrapped at 76 columns.
  std::string bytes;
  for (int i = 0; i < 256; ++i) {
    bytes += static_cast<char>(i);
  }
  const std::string text =
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4\n"
      "OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3Bx\n"
      "cnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmq\n"
      "q6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj\n"
      "5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7/P3+/w==\n";
  const auto decoded = decodeBase64(text);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, bytes);
}

// Text long enough to pass through whole quanta at a time, with line breaks and refused
// characters put at every position, so that each place a quantum can start or end is crossed.
TEST_P(DecodeBase64, LineBreaksAndRefusedCharactersAtEveryPosition) {
  const std::string text = "aGVsbG8sIHdvcmxkIQ=="; // "hello, world!"
  for (std::size_t at = 0; at <= text.size(); ++at) {
    for (const char* line_break : {"\n", "\r\n", "\r\n\r\n"}) {
      std::string broken = text;
      broken.insert(at, line_break);
      const auto decoded = decodeBase64(broken);
      ASSERT_TRUE(decoded.has_value()) << broken;
      EXPECT_EQ(*decoded, "hello, world!") << broken;
    }
    for (const char refused : {'-', ' ', '\0', '\x80', '\xff'}) {
      std::string spoiled = text;
      spoiled.insert(at, 1, refused);
      EXPECT_FALSE(decodeBase64(spoiled).has_value()) << at << " " << int(refused);
      if (at < text.size()) {
        spoiled = text;
        spoiled[at] = refused;
        EXPECT_FALSE(decodeBase64(spoiled).has_value()) << at << " " << int(refused);
      }
    }
  }
}

// Long enough for the 32-character steps of the fast path: every byte value at every position of
// the first blocks must be judged exactly as the rules judge it.
TEST_P(DecodeBase64, EveryByteAtEveryPositionOfTheFastBlocksAsTheRulesSay) {
  std::string bytes;
  for (int i = 0; i < 120; ++i) {
    bytes += static_cast<char>(i * 37 + 11);
  }
  const std::string text = encodeBase64ForTest(bytes) + "\r\n";
  ASSERT_EQ(decodeBase64(text), bytes);
  for (std::size_t at = 0; at < 72; ++at) {
    for (int value = 0; value < 256; ++value) {
      std::string changed = text;
      changed[at] = static_cast<char>(value);
      ASSERT_EQ(decodeBase64(changed), referenceDecodeBase64(changed)) << at << " " << value;
    }
  }
}

TEST_P(DecodeBase64, IntoABufferReplacesWhatItHeld) {
  std::string out = "left over from a larger job, longer than this one";
  ASSERT_TRUE(decodeBase64("aGVs\r\nbG8=", out));
  EXPECT_EQ(out, "hello");
  out = "hi";
  ASSERT_TRUE(decodeBase64("AP8A/+7d", out));
  EXPECT_EQ(out, std::string("\x00\xff\x00\xff\xee\xdd", 6));
  ASSERT_TRUE(decodeBase64("", out));
  EXPECT_EQ(out, "");
  // A refused text leaves nothing behind that could be mistaken for a job.
  out = "old job";
  EXPECT_FALSE(decodeBase64("aGVsbG8=aA==", out));
  EXPECT_EQ(out, "");
}

// The run ends at the first quantum that holds anything but the alphabet, wherever it lies: in
// the 32-character blocks, in the quanta after them, or at the end of the text.
TEST(DecodeBase64Run, StopsAtTheFirstQuantumWithAnyOtherCharacter) {
  std::string bytes;
  for (int i = 0; i < 96; ++i) {
    bytes += static_cast<char>(i * 53 + 5);
  }
  const std::string plain = encodeBase64ForTest(bytes); // 128 characters, no padding
  for (auto* const decodeRun : {::decodeBase64Run, ::decodeBase64RunScalar}) {
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      for (const char* after : {"", "\"}}", "=\"", "\\/", "\r\n", "-", "\xc3\xa9"}) {
        const std::string text = plain.substr(0, at) + after + plain.substr(at);
        std::string out = "left over";
        const std::size_t taken = decodeRun(text, out);
        const std::size_t expected = *after == '\0' ? plain.size() : at / 4 * 4;
        ASSERT_EQ(taken, expected) << at << " " << after;
        ASSERT_EQ(out, bytes.substr(0, taken / 4 * 3)) << at << " " << after;
        // Room for all of the text's bytes, so that the rest never moves what the run wrote.
        EXPECT_GE(out.capacity(), text.size() / 4 * 3);
      }
    }
  }
}

} // namespace
