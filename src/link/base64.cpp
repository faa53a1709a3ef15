// Strict Base64 decoding of print payloads (standard alphabet, padding required). The relay may
// break long payloads into lines, so CR and LF are skipped wherever they appear.
#include "link/base64.hpp"

#include <array>
#include <cstdint>

namespace {

// A large job is 32 KB of Base64 on the link thread's road to the printer, so whole quanta of
// four alphabet characters take a fast path: four lookups, each already shifted into place,
// OR-ed into the 24 decoded bits, and one test of a bit that any other character sets.
constexpr std::uint32_t kNotInAlphabet = 1U << 24;

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::uint32_t, 256> makeShiftedTable(unsigned shift) {
  std::array<std::uint32_t, 256> table{};
  table.fill(kNotInAlphabet);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint32_t>(i) << shift;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kFirst = makeShiftedTable(18);
constexpr std::array<std::uint32_t, 256> kSecond = makeShiftedTable(12);
constexpr std::array<std::uint32_t, 256> kThird = makeShiftedTable(6);
constexpr std::array<std::uint32_t, 256> kFourth = makeShiftedTable(0);

bool isLineBreak(unsigned char c) {
  return c == '\r' || c == '\n';
}

void putThree(std::uint32_t bits, unsigned char* into) {
  into[0] = static_cast<unsigned char>(bits >> 16);
  into[1] = static_cast<unsigned char>(bits >> 8);
  into[2] = static_cast<unsigned char>(bits);
}

} // namespace

// Bits left over in the last quantum are not checked: "aGk=" and "aGl=" both give "hi".
bool decodeBase64(std::string_view text, std::string& out) {
  // Sized once for the most the text can hold; trimmed to what it held at the end.
  out.resize(text.size() / 4 * 3);
  const auto* next = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = next + text.size();
  auto* const first_out = reinterpret_cast<unsigned char*>(out.data());
  auto* put = first_out;
  const auto fail = [&out] {
    out.clear();
    return false;
  };

  for (;;) {
    while (end - next >= 4) {
      const std::uint32_t bits =
          kFirst[next[0]] | kSecond[next[1]] | kThird[next[2]] | kFourth[next[3]];
      if ((bits & kNotInAlphabet) != 0) {
        break;
      }
      putThree(bits, put);
      put += 3;
      next += 4;
    }

    // The slow path takes one quantum a character at a time: line breaks inside it, the
    // padding of the last one, the end of the text, or a character that is refused.
    std::uint32_t bits = 0;
    unsigned filled = 0; // sextets in `bits`
    while (next != end && filled < 4) {
      const unsigned char c = *next++;
      const std::uint32_t sextet = kFourth[c];
      if (sextet != kNotInAlphabet) {
        bits = bits << 6 | sextet;
        ++filled;
        continue;
      }
      if (isLineBreak(c)) {
        continue;
      }
      // "=" may stand only as the last one or two characters of the last quantum.
      if (c != '=' || filled < 2) {
        return fail();
      }
      unsigned pads = 1;
      for (; next != end; ++next) {
        if (*next == '=' && filled + pads < 4) {
          ++pads;
        } else if (!isLineBreak(*next)) {
          return fail(); // data after padding, or a pad too many
        }
      }
      if (filled + pads != 4) {
        return fail(); // a missing pad
      }
      bits <<= 6 * pads;
      put[0] = static_cast<unsigned char>(bits >> 16);
      if (pads == 1) {
        put[1] = static_cast<unsigned char>(bits >> 8);
      }
      put += 3 - pads;
      out.resize(static_cast<std::size_t>(put - first_out));
      return true;
    }
    if (filled == 4) {
      putThree(bits, put);
      put += 3;
      continue;
    }
    if (filled != 0) {
      return fail(); // a missing pad
    }
    out.resize(static_cast<std::size_t>(put - first_out));
    return true;
  }
}

std::optional<std::string> decodeBase64(std::string_view text) {
  std::string out;
  if (!decodeBase64(text, out)) {
    return std::nullopt;
  }
  return out;
}
