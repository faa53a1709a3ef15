// Fuzzes the decoding of query strings and form bodies: any text must decode or be refused
// without harm, and any fields, escaped the way browsers do, must decode back unchanged.
#include "panel/form.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// What a browser's URLSearchParams writes: a space as '+', everything else but A-Z a-z 0-9 and
// "*-._" as %XX.
std::string escape(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || byte == '*' || byte == '-' || byte == '.' || byte == '_') {
      out += c;
    } else if (byte == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 15];
    }
  }
  return out;
}

// Cuts the input into texts at each 0x01 byte.
std::vector<std::string_view> pieces(std::string_view input) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t cut = input.find('\x01');
    out.push_back(input.substr(0, cut));
    if (cut == std::string_view::npos) {
      return out;
    }
    input.remove_prefix(cut + 1);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // As raw text: a query string and a body under a Content-Type taken from the input.
  const FormParse query = parseUrlEncoded(input);
  for (const auto& [name, value] : query.fields.all()) {
    if (name.size() > input.size() || value.size() > input.size()) {
      std::abort();
    }
  }
  const std::vector<std::string_view> parts = pieces(input);
  if (parts.size() >= 3) {
    const FormParse request = parseRequestForm(parts[0], parts[1], parts[2]);
    if (!request.ok() && request.error.empty()) {
      std::abort();
    }
  }

  // As fields: every name=value pair escaped and joined comes back whole and in order.
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  for (std::size_t k = 0; k + 1 < parts.size(); k += 2) {
    fields.emplace_back(parts[k], parts[k + 1]);
  }
  std::string body;
  for (const auto& [name, value] : fields) {
    body += body.empty() ? "" : "&";
    body += escape(name) + "=" + escape(value);
  }
  const FormParse back =
      parseRequestForm("application/x-www-form-urlencoded; charset=UTF-8", body, "");
  if (!back.ok() || back.fields.all().size() != fields.size()) {
    std::abort();
  }
  for (std::size_t k = 0; k < fields.size(); ++k) {
    if (back.fields.all()[k].first != fields[k].first ||
        back.fields.all()[k].second != fields[k].second) {
      std::abort();
    }
  }
  return 0;
}
