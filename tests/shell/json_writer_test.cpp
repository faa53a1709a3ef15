// The JSON writer: string escaping safe inside pages and scripts, compact and indented objects.
#include "shell/json_writer.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace {

// Checks appendJsonString on single strings and JsonWriter on whole objects, comparing the exact
// text produced. The escape cases run as one parameterised test, and a further test parses the
// output with Boost.JSON to show that the value survives. The writer tests feed the same chain of
// calls, built by nested, to a compact and an indented writer, so that only the white space may
// differ.
struct EscapeCase {
  const char* name;
  std::string value;
  std::string written; // without the surrounding quotes
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const EscapeCase& c, std::ostream* os) {
  *os << c.name;
}

class JsonString : public testing::TestWithParam<EscapeCase> {};

TEST_P(JsonString, IsEscaped) {
  const EscapeCase& c = GetParam();
  // Starts non-empty to show that the string is appended and what was there is kept.
  std::string out = "x";
  appendJsonString(out, c.value);
  EXPECT_EQ(out, "x\"" + c.written + "\"");
}

// Invalid UTF-8 is replaced by U+FFFD (EF BF BD), not dropped: the two bytes of the overlong slash
// give two replacements, the surrogate's three give three, and a sequence cut after its lead byte
// gives one. The control case passes its length because the literal begins with a NUL, which would
// otherwise end it.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonString,
    testing::Values(
        EscapeCase{"Empty", "", ""}, EscapeCase{"Plain", "abc 123", "abc 123"},
        EscapeCase{"QuoteAndBackslash", "a\"b\\c", R"(a\"b\\c)"},
        EscapeCase{"HtmlSpecials", "</script>&", R"(\u003c/script\u003e\u0026)"},
        EscapeCase{"LineAndParagraphSeparators", "a\xE2\x80\xA8z\xE2\x80\xA9", R"(a\u2028z\u2029)"},
        EscapeCase{"CommonControls", "\n\r\t", R"(\n\r\t)"},
        EscapeCase{"OtherControls", std::string("\x00\x01\x1F", 3), R"(\u0000\u0001\u001f)"},
        EscapeCase{"AccentsAndAstralKept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x96\xA8",
                   "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x96\xA8"},
        EscapeCase{"StrayByte", "a\xFFz", "a\xEF\xBF\xBDz"},
        EscapeCase{"TruncatedSequence", "a\xC3", "a\xEF\xBF\xBD"},
        EscapeCase{"OverlongSlash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        EscapeCase{"Surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        EscapeCase{"BeyondUnicode", "\xF4\x90\x80\x80",
                   "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}),
    [](const testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.name); });

// Whatever goes in comes back unchanged through a standard parser, invalid bytes aside.
TEST(JsonString, RoundTripsThroughParser) {
  std::string value = "k&y<>\"\\\n\x01\xC3\xA9\xE2\x80\xA8";
  std::string out;
  appendJsonString(out, value);
  boost::system::error_code ec;
  // With the error code, malformed output fails the assertion below instead of throwing.
  boost::json::value parsed = boost::json::parse(out, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(parsed.is_string());
  EXPECT_EQ(std::string(parsed.get_string()), value);
}

// Members follow both the filled and the empty inner object, so the commas must carry on correctly
// once an inner object has ended.
JsonWriter& nested(JsonWriter& writer) {
  return writer.beginObject()
      .key("a")
      .value("1")
      .key("g")
      .beginObject()
      .key("b")
      .value("2")
      .key("c")
      .value("3")
      .endObject()
      .key("empty")
      .beginObject()
      .endObject()
      .key("d")
      .value("<")
      .endObject();
}

TEST(JsonWriter, CompactHasNoWhiteSpace) {
  JsonWriter writer;
  EXPECT_EQ(nested(writer).text(), R"({"a":"1","g":{"b":"2","c":"3"},"empty":{},"d":"\u003c"})");
}

TEST(JsonWriter, IndentedPutsEachMemberOnItsOwnLine) {
  JsonWriter writer(2);
  EXPECT_EQ(nested(writer).text(), "{\n"
                                   "  \"a\": \"1\",\n"
                                   "  \"g\": {\n"
                                   "    \"b\": \"2\",\n"
                                   "    \"c\": \"3\"\n"
                                   "  },\n"
                                   "  \"empty\": {},\n"
                                   "  \"d\": \"\\u003c\"\n"
                                   "}");
}

TEST(JsonWriter, EmptyObject) {
  EXPECT_EQ(JsonWriter().beginObject().endObject().text(), "{}");
  // An empty object stays "{}" even when indented, with no line break between the braces.
  EXPECT_EQ(JsonWriter(4).beginObject().endObject().text(), "{}");
}

TEST(JsonWriter, KeysAreEscapedToo) {
  EXPECT_EQ(JsonWriter().beginObject().key("a\"<").value("").endObject().text(),
            R"({"a\"\u003c":""})");
}

} // namespace
