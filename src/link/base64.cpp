// Strict Base64 decoding of print payloads (standard alphabet, padding required). The relay may
// break long payloads into lines, so CR and LF are skipped wherever they appear.
#include "link/base64.hpp"

#include <array>
#include <cstdint>

namespace {

constexpr std::int8_t kInvalid = -1;
constexpr std::int8_t kPad = -2;
constexpr std::int8_t kSkipped = -3;

constexpr std::array<std::int8_t, 256> makeTable() {
  std::array<std::int8_t, 256> table{};
  table.fill(kInvalid);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  table['='] = kPad;
  table['\r'] = kSkipped;
  table['\n'] = kSkipped;
  return table;
}

constexpr std::array<std::int8_t, 256> kTable = makeTable();

} // namespace

// Bits left over in the last quantum are not checked: "aGk=" and "aGl=" both give "hi".
std::optional<std::string> decodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::array<std::int8_t, 4> quantum{};
  std::size_t filled = 0;
  bool finished = false; // a padded quantum ends the data
  for (char c : text) {
    const std::int8_t code = kTable[static_cast<unsigned char>(c)];
    if (code == kSkipped) {
      continue;
    }
    if (code == kInvalid || finished) {
      return std::nullopt;
    }
    quantum[filled++] = code;
    if (filled < 4) {
      continue;
    }
    filled = 0;
    // "=" is allowed only as the last one or two characters of a quantum.
    if (quantum[0] == kPad || quantum[1] == kPad || (quantum[2] == kPad && quantum[3] != kPad)) {
      return std::nullopt;
    }
    const std::uint32_t bits = (static_cast<std::uint32_t>(quantum[0]) << 18) |
                               (static_cast<std::uint32_t>(quantum[1]) << 12);
    out.push_back(static_cast<char>(bits >> 16));
    if (quantum[2] == kPad) {
      finished = true;
      continue;
    }
    const std::uint32_t more = bits | (static_cast<std::uint32_t>(quantum[2]) << 6);
    out.push_back(static_cast<char>((more >> 8) & 0xFF));
    if (quantum[3] == kPad) {
      finished = true;
      continue;
    }
    out.push_back(static_cast<char>((more | static_cast<std::uint32_t>(quantum[3])) & 0xFF));
  }
  if (filled != 0) {
    return std::nullopt; // a missing pad
  }
  return out;
}
