// Decoding of URL query strings and application/x-www-form-urlencoded bodies. Our own, because
// the panel's script sends raw spaces and UTF-8 that strict URL parsers refuse.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Decoded name/value pairs in the order they came; the first value under a name counts.
class FormFields {
public:
  void add(std::string name, std::string value);
  // The first value under `name`; empty when there is none.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& all() const { return pairs_; }

private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// The fields and, when some part could not be decoded, the first error. Pieces that decode
// are kept even when another one fails.
struct FormParse {
  FormFields fields;
  std::string error; // empty on success
  bool ok() const { return error.empty(); }
};

// Decodes "a=1&b=x+y&c=%41": '+' is a space, %XX a byte; raw spaces and UTF-8 pass unchanged;
// a '%' not followed by two hex digits is an error.
FormParse parseUrlEncoded(std::string_view text);

// The submitted form of a request: the body (only when Content-Type is
// application/x-www-form-urlencoded, parameters allowed) and then the query, so that a value
// from the body goes before one from the query. A malformed Content-Type is an error.
FormParse parseRequestForm(std::string_view content_type, std::string_view body,
                           std::string_view query);
