// The project's JSON writer: escaping that is safe in HTML and scripts, optional indentation.
#include "shell/json_writer.hpp"

#include <cstdint>

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not valid
// (overlong forms, surrogates and code points past U+10FFFF count as invalid).
std::size_t validUtf8Length(std::string_view s, char32_t& code_point) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  // Reads the first byte unconditionally, so `s` must not be empty; appendJsonString's loop
  // condition ensures that.
  std::uint8_t lead = byte(0);
  std::size_t length = 0;
  char32_t min = 0;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  if ((lead & 0xE0) == 0xC0) {
    length = 2, min = 0x80, code_point = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, min = 0x800, code_point = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, code_point = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and the loop below must not read past
  // it.
  if (s.size() < length) {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) {
      return 0;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x02 to 0x82 to 0x20AC.
    code_point = (code_point << 6) | (byte(i) & 0x3F);
  }
  // `min` catches overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must reach.
  if (code_point < min || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    return 0;
  }
  return length;
}

void appendUnicodeEscape(std::string& out, unsigned value) {
  static constexpr char hex[] = "0123456789abcdef";
  out += "\\u";
  // Takes four bits at a time, highest first, so 0x3C becomes 003c. Only four digits are written;
  // the callers' values, at most 0x2029, fit.
  for (int shift = 12; shift >= 0; shift -= 4) {
    out += hex[(value >> shift) & 0xF];
  }
}

} // namespace

void appendJsonString(std::string& out, std::string_view value) {
  out += '"';
  while (!value.empty()) {
    char32_t code_point = 0;
    std::size_t length = validUtf8Length(value, code_point);
    if (length == 0) {
      out += "\xEF\xBF\xBD"; // U+FFFD for each byte that is not valid UTF-8
      // Drops one byte only, so a valid character right after it survives: E2 41 becomes U+FFFD
      // and "A".
      value.remove_prefix(1);
      continue;
    }
    switch (code_point) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '<':
    case '>':
    case '&':
    case 0x2028:
    case 0x2029:
      appendUnicodeEscape(out, code_point);
      break;
    default:
      if (code_point < 0x20) {
        appendUnicodeEscape(out, code_point);
      } else {
        out.append(value.substr(0, length));
      }
    }
    value.remove_prefix(length);
  }
  out += '"';
}

JsonWriter& JsonWriter::beginObject() {
  beforeItem();
  out_ += '{';
  ++depth_;
  // One flag serves every depth: beforeItem has just cleared it for the enclosing object, and it
  // now speaks for the new one.
  first_in_object_ = true;
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  // Lowered before the line break, so that the brace lines up with the line that opened the
  // object. An empty object stays "{}".
  --depth_;
  if (!first_in_object_ && indent_ > 0) {
    newLine();
  }
  out_ += '}';
  // The closed object was itself an item of the enclosing one, so the next key there needs a
  // comma.
  first_in_object_ = false;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  beforeItem();
  appendJsonString(out_, name);
  out_ += indent_ > 0 ? ": " : ":";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
  beforeItem();
  appendJsonString(out_, text);
  return *this;
}

void JsonWriter::beforeItem() {
  // A value directly after its key takes neither comma nor line break; the key already had them.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_in_object_) {
    out_ += ',';
  }
  // At depth 0 the outermost brace is being written, and the text must not start with a line
  // break.
  if (indent_ > 0 && depth_ > 0) {
    newLine();
  }
  first_in_object_ = false;
}

void JsonWriter::newLine() {
  out_ += '\n';
  out_.append(static_cast<std::size_t>(depth_ * indent_), ' ');
}
