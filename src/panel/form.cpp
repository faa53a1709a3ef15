// URL-encoded form and query decoding.
#include "panel/form.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

namespace {

// Turns percent-encoded name=value text into FormFields, for request bodies and query strings
// alike. parseRequestForm checks the Content-Type through mediaType, then hands the body and the
// query in turn to parseInto, which cuts out the pairs and decodes both halves with unescapeInto.
// Pairs are appended in arrival order and a lookup returns the first match, so the order of the
// parse calls decides which source wins. A bad escape does not stop the parse: the first error is
// kept beside the fields that did decode.
int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// One name or value: '+' becomes a space, %XX the byte it names.
bool unescapeInto(std::string_view text, std::string& out, std::string& error) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
      continue;
    }
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // The bounds checks turn a '%' near the end into -1 instead of a read past the text: "%4" has
    // no low digit and is refused. For "%41", high is 4 and low is 1, which gives 65, the byte
    // 'A'.
    int high = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
    int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
    if (high < 0 || low < 0) {
      error = "invalid URL escape \"" + std::string(text.substr(i, 3)) + "\"";
      return false;
    }
    out.push_back(static_cast<char>(high * 16 + low));
    // Together with the loop's own ++i this steps over all three characters of the escape.
    i += 2;
  }
  return true;
}

void parseInto(std::string_view text, FormParse& result) {
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    // The last piece must leave the text empty to end the loop: npos + 1 wraps to 0, so an
    // unguarded substr would return the same text forever.
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) {
      continue;
    }
    // Only the first '=' splits, so "a=b=c" gives a the value "b=c". A piece without '=' becomes a
    // name with an empty value.
    size_t eq = piece.find('=');
    std::string_view raw_name = piece.substr(0, eq);
    std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    std::string name;
    std::string value;
    std::string error;
    if (!unescapeInto(raw_name, name, error) || !unescapeInto(raw_value, value, error)) {
      // A later failure must not overwrite the first error. The failed pair is left out whole,
      // even when its name decoded.
      if (result.error.empty()) {
        result.error = error;
      }
      continue;
    }
    result.fields.add(std::move(name), std::move(value));
  }
}

bool isTokenChar(char c) {
  static constexpr std::string_view separators = "()<>@,;:\\\"/[]?= \t";
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && separators.find(c) == std::string_view::npos;
}

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  // The parameter is unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The media type of a Content-Type value, lower-cased, after checking its parameters;
// nullopt when the value is malformed.
std::optional<std::string> mediaType(std::string_view value) {
  size_t semi = value.find(';');
  std::string_view type = trimSpaces(value.substr(0, semi));
  size_t slash = type.find('/');
  // Both sides of the slash must be non-empty tokens. A second slash fails too, since '/' is a
  // separator: "a/b/c" is malformed.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size() ||
      !std::all_of(type.begin(), type.begin() + slash, isTokenChar) ||
      !std::all_of(type.begin() + slash + 1, type.end(), isTokenChar)) {
    return std::nullopt;
  }
  // The ';' stays at the front, because each turn of the loop begins by removing one.
  std::string_view rest = semi == std::string_view::npos ? "" : value.substr(semi);
  // Each parameter: ";" name "=" (token | quoted-string); a trailing ";" is tolerated.
  while (!rest.empty()) {
    rest.remove_prefix(1); // the ';'
    rest = trimSpaces(rest);
    if (rest.empty()) {
      break;
    }
    size_t name_end = 0;
    while (name_end < rest.size() && isTokenChar(rest[name_end])) {
      ++name_end;
    }
    if (name_end == 0 || name_end >= rest.size() || rest[name_end] != '=') {
      return std::nullopt;
    }
    rest.remove_prefix(name_end + 1);
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      while (i < rest.size() && rest[i] != '"') {
        // A backslash takes the next character with it, so an escaped quote does not end the
        // string. The step may carry i past the end, which the >= check below treats as an
        // unclosed quote.
        i += rest[i] == '\\' ? 2 : 1;
      }
      if (i >= rest.size()) {
        return std::nullopt;
      }
      rest.remove_prefix(i + 1);
    } else {
      size_t value_end = 0;
      while (value_end < rest.size() && isTokenChar(rest[value_end])) {
        ++value_end;
      }
      if (value_end == 0) {
        return std::nullopt;
      }
      rest.remove_prefix(value_end);
    }
    rest = trimSpaces(rest);
    // Besides refusing stray text after a value, this guarantees that the next turn really removes
    // a ';'.
    if (!rest.empty() && rest.front() != ';') {
      return std::nullopt;
    }
  }
  return lowered(type);
}

} // namespace

void FormFields::add(std::string name, std::string value) {
  pairs_.emplace_back(std::move(name), std::move(value));
}

// An absent name and an empty value look the same here; has() tells them apart.
std::string FormFields::get(std::string_view name) const {
  for (const auto& [key, value] : pairs_) {
    if (key == name) {
      return value;
    }
  }
  return {};
}

bool FormFields::has(std::string_view name) const {
  return std::any_of(pairs_.begin(), pairs_.end(),
                     [&](const auto& pair) { return pair.first == name; });
}

FormParse parseUrlEncoded(std::string_view text) {
  FormParse result;
  parseInto(text, result);
  return result;
}

FormParse parseRequestForm(std::string_view content_type, std::string_view body,
                           std::string_view query) {
  FormParse result;
  // A missing Content-Type is no error: the body is ignored and the query still read, as with a
  // well-formed type of another kind.
  if (!trimSpaces(content_type).empty()) {
    std::optional<std::string> type = mediaType(content_type);
    if (!type) {
      result.error = "malformed Content-Type \"" + std::string(content_type) + "\"";
      // Leaves before the query is read, so a malformed header yields no fields at all.
      return result;
    }
    if (*type == "application/x-www-form-urlencoded") {
      parseInto(body, result);
    }
  }
  // Runs after the body so that body values are found first. A bad escape in the query makes ok()
  // false even if the body decoded.
  parseInto(query, result);
  return result;
}
