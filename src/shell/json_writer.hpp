// The project's JSON writer. Strings are escaped so that the text is safe inside HTML and
// JavaScript too: < > & become \u003c \u003e \u0026, U+2028 and U+2029 are escaped, control
// characters use JSON escapes, and bytes that are not valid UTF-8 become U+FFFD.
#pragma once

#include <string>
#include <string_view>

// Appends `value` as a quoted, escaped JSON string.
void appendJsonString(std::string& out, std::string_view value);

// Builds objects of string members, compact (indent 0: no white space at all) or indented
// by `indent` spaces per level with ": " between key and value.
class JsonWriter {
public:
  explicit JsonWriter(int indent = 0) : indent_(indent) {}

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& key(std::string_view name); // the member's value must follow
  JsonWriter& value(std::string_view text);

  const std::string& text() const { return out_; }

private:
  void beforeItem();
  void newLine();

  std::string out_;
  int indent_;
  int depth_ = 0;
  bool first_in_object_ = true;
  bool after_key_ = false;
};
