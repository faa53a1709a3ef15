// Query and form-body decoding: escapes, raw bytes, first value wins, body before query.
#include "panel/form.hpp"

#include <gtest/gtest.h>

namespace {

// Each row is parsed on its own, and has() is checked beside get() so that an empty value is told
// from a missing name. The split at '=' comes before decoding: in "a%3Db=c" the escaped sign stays
// part of the name, which gives "a=b" with the value "c".
TEST(ParseUrlEncoded, DecodesNamesAndValues) {
  struct Case {
    const char* text;
    const char* name;
    const char* value;
  } cases[] = {
      {"a=1", "a", "1"},
      {"a=x+y", "a", "x y"},                             // '+' is a space
      {"a=x%20y%2B", "a", "x y+"},                       // escapes, either case of hex
      {"a=%c3%a9t%C3%A9", "a", "\xc3\xa9t\xc3\xa9"},     // UTF-8 by escapes
      {"a=x y", "a", "x y"},                             // raw space, as the panel script sends
      {"a=\xc3\xa9t\xc3\xa9", "a", "\xc3\xa9t\xc3\xa9"}, // raw UTF-8
      {"a=1=2", "a", "1=2"},                             // only the first '=' separates
      {"a", "a", ""},                                    // a name without '='
      {"a=", "a", ""},
      {"&&a=1&", "a", "1"}, // empty pieces are skipped
      {"a%3Db=c", "a=b", "c"},
      {"a=1&a=2", "a", "1"}, // the first value wins
      {"x=%41&a=<\"'>", "a", "<\"'>"},
  };
  for (const Case& c : cases) {
    FormParse parsed = parseUrlEncoded(c.text);
    EXPECT_TRUE(parsed.ok()) << c.text << ": " << parsed.error;
    EXPECT_TRUE(parsed.fields.has(c.name)) << c.text;
    EXPECT_EQ(parsed.fields.get(c.name), c.value) << c.text;
  }
}

// The message quotes the '%' and up to two characters after it, fewer where the text ends. "%%41"
// is therefore reported as "%%4": a doubled '%' is no way to write a percent sign. Names are held
// to the same rule as values.
TEST(ParseUrlEncoded, AMalformedEscapeIsAnErrorNamingIt) {
  const std::pair<const char*, const char*> cases[] = {
      {"a=%zz", "invalid URL escape \"%zz\""},      {"a=%4", "invalid URL escape \"%4\""},
      {"a=%", "invalid URL escape \"%\""},          {"a%g1=1", "invalid URL escape \"%g1\""},
      {"a=1&b=%%41", "invalid URL escape \"%%4\""},
  };
  for (const auto& [text, error] : cases) {
    EXPECT_EQ(parseUrlEncoded(text).error, error) << text;
  }
  // The pieces that decode are still there.
  FormParse parsed = parseUrlEncoded("a=1&b=%zz&c=3");
  EXPECT_EQ(parsed.fields.get("a"), "1");
  EXPECT_EQ(parsed.fields.get("c"), "3");
  // The bad piece leaves no field, not even an empty one, and parsing goes on behind it, as c
  // shows.
  EXPECT_FALSE(parsed.fields.has("b"));
}

// action stands in both places and the body's "stop" wins over the query's "start"; x is only in
// the query and still comes through.
TEST(ParseRequestForm, BodyValuesGoBeforeQueryValues) {
  FormParse parsed = parseRequestForm("application/x-www-form-urlencoded", "action=stop&ajax=1",
                                      "action=start&x=q");
  ASSERT_TRUE(parsed.ok()) << parsed.error;
  EXPECT_EQ(parsed.fields.get("action"), "stop");
  EXPECT_EQ(parsed.fields.get("ajax"), "1");
  EXPECT_EQ(parsed.fields.get("x"), "q");
}

// a is only in the body and q only in the query, so has("a") tells whether the body was read. A
// well-formed type of another kind is no error: its body is passed over and the query still
// counts.
TEST(ParseRequestForm, ReadsTheBodyOnlyForUrlEncodedForms) {
  struct Case {
    const char* content_type;
    bool body_read;
  } cases[] = {
      {"application/x-www-form-urlencoded", true},
      {"application/x-www-form-urlencoded; charset=UTF-8", true},
      {"Application/X-WWW-Form-Urlencoded ;charset=\"utf-8\"", true},
      {"application/x-www-form-urlencoded;", true},
      {"", false}, // no type: the body is not a form
      {"application/json", false},
      {"text/plain", false},
      {"multipart/form-data; boundary=x", false},
  };
  for (const Case& c : cases) {
    FormParse parsed = parseRequestForm(c.content_type, "a=body", "q=query");
    EXPECT_TRUE(parsed.ok()) << c.content_type << ": " << parsed.error;
    EXPECT_EQ(parsed.fields.has("a"), c.body_read) << c.content_type;
    EXPECT_EQ(parsed.fields.get("q"), "query") << c.content_type;
  }
}

// The last row has a valid type and fails on its body's escape instead.
TEST(ParseRequestForm, MalformedContentTypeOrEncodingIsAnError) {
  const std::pair<const char*, const char*> cases[] = {
      {"application/x-www-form-urlencoded; charset", "a=1"},
      {"application/x-www-form-urlencoded; =utf-8", "a=1"},
      {"application/x-www-form-urlencoded; charset=\"utf-8", "a=1"},
      {"application/", "a=1"},
      {"/x-www-form-urlencoded", "a=1"},
      {"text", "a=1"},
      {"application/x-www-form-urlencoded", "a=%zz"},
  };
  for (const auto& [content_type, body] : cases) {
    EXPECT_FALSE(parseRequestForm(content_type, body, "").ok()) << content_type << " / " << body;
  }
  // The type is judged even when there is no body to read.
  EXPECT_EQ(parseRequestForm("text", "", "").error, "malformed Content-Type \"text\"");
  // Without a type the query is still decoded, and its errors are reported the same way.
  EXPECT_EQ(parseRequestForm("", "", "a=%zz").error, "invalid URL escape \"%zz\"");
}

} // namespace
