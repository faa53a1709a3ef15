// The previous Base64 decoder, unchanged but for its name: one character a step, one table
// lookup and a branch per character.
#include "base64_previous.hpp"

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
std::optional<std::string> decodeBase64Previous(std::string_view text) {
  // Written into a buffer sized up front: appending byte by byte was the slowest step of a
  // large job.
  std::string out(text.size() / 4 * 3, '\0');
  char* next = out.data();
  std::uint32_t bits = 0;
  std::size_t filled = 0; // sextets in `bits`
  std::size_t pads = 0;   // "=" seen: only at the end of the last quantum
  for (char c : text) {
    const std::int8_t code = kTable[static_cast<unsigned char>(c)];
    if (code >= 0) {
      if (pads != 0) {
        return std::nullopt; // data after padding
      }
      bits = (bits << 6) | static_cast<std::uint32_t>(code);
      if (++filled == 4) {
        next[0] = static_cast<char>(bits >> 16);
        next[1] = static_cast<char>(bits >> 8);
        next[2] = static_cast<char>(bits);
        next += 3;
        bits = 0;
        filled = 0;
      }
      continue;
    }
    if (code == kSkipped) {
      continue;
    }
    // "=" may stand only as the last one or two characters of a quantum.
    if (code == kInvalid || filled + pads < 2 || ++pads > 2) {
      return std::nullopt;
    }
  }
  if ((filled + pads) % 4 != 0) {
    return std::nullopt; // a missing pad
  }
  if (pads != 0) {
    bits <<= 6 * pads;
    *next++ = static_cast<char>(bits >> 16);
    if (pads == 1) {
      *next++ = static_cast<char>(bits >> 8);
    }
  }
  out.resize(static_cast<std::size_t>(next - out.data()));
  return out;
}
