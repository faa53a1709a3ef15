// Fuzzes the payload decoder: arbitrary text must decode or be refused without harm, and any
// bytes encoded in the standard form, with line breaks anywhere, must decode back unchanged.
#include "link/base64.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::string encode(std::string_view bytes, std::uint8_t break_every) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  auto put = [&](char c) {
    text += c;
    if (break_every != 0 && text.size() % break_every == 0) {
      text += break_every % 2 == 0 ? "\r\n" : "\n";
    }
  };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16 |
                            static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                            static_cast<std::uint8_t>(bytes[i + 2]);
    put(alphabet[n >> 18 & 63]);
    put(alphabet[n >> 12 & 63]);
    put(alphabet[n >> 6 & 63]);
    put(alphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest != 0) {
    std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (rest == 2) {
      n |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    }
    put(alphabet[n >> 18 & 63]);
    put(alphabet[n >> 12 & 63]);
    put(rest == 2 ? alphabet[n >> 6 & 63] : '=');
    put('=');
  }
  return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // As text: decoded size follows from the characters that count.
  if (const auto decoded = decodeBase64(input)) {
    std::size_t counted = 0;
    std::size_t pads = 0;
    for (char c : input) {
      counted += c != '\r' && c != '\n';
      pads += c == '=';
    }
    if (counted % 4 != 0 || decoded->size() != counted / 4 * 3 - pads) {
      std::abort();
    }
  }

  // As bytes: the round trip is exact.
  if (size == 0) {
    return 0;
  }
  const std::string_view bytes = input.substr(1);
  const auto round_trip = decodeBase64(encode(bytes, data[0] % 80));
  if (!round_trip || *round_trip != bytes) {
    std::abort();
  }
  return 0;
}
