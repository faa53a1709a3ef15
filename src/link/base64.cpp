// Strict Base64 decoding of print payloads (standard alphabet, padding required). The relay may
// break long payloads into lines, so CR and LF are skipped wherever they appear.
#include "link/base64.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <openssl/evp.h>
#include <optional>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// A large job is 32 KB of Base64 on the link thread's road to the printer. Blocks of 32 alphabet
// characters go through AVX2 where the processor has it; whole quanta of four take the next
// path: four lookups, each already shifted into place, OR-ed into the 24 decoded bits, and one
// test of a bit that any other character sets.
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

#if defined(__x86_64__)

// 32 characters a step with AVX2, as long as all 32 are in the alphabet: each byte is checked
// by two table lookups (on its high and its low four bits), moved to its six-bit value, and the
// sextets packed into 24 bytes. Anything else (a line break, the padding, the end) is left to
// the loops below. Each step stores 32 bytes, so it needs that much room in `out`.
__attribute__((target("avx2"))) void decodeBlocks(const unsigned char*& next,
                                                  const unsigned char* end, unsigned char*& put,
                                                  const unsigned char* put_end) {
  // The same 16 entries in both 128-bit lanes.
  // clang-format off
  const __m256i lut_lo = _mm256_setr_epi8(
      0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A,
      0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi = _mm256_setr_epi8(
      0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
      0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lut_roll = _mm256_setr_epi8(
      0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,
      0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  // clang-format on
  const __m256i slash = _mm256_set1_epi8(0x2F);
  const __m256i pack_pairs = _mm256_set1_epi32(0x01400140);
  const __m256i pack_quads = _mm256_set1_epi32(0x00011000);
  // clang-format off
  const __m256i order = _mm256_setr_epi8(
      2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,
      2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  // clang-format on
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);
  // The steps that fit: each reads 32 characters and stores 32 bytes, of which 24 count. The
  // count is known before the loop, and the pointers stay in registers.
  const auto room = static_cast<std::size_t>(put_end - put);
  const std::size_t steps =
      std::min(static_cast<std::size_t>(end - next) / 32, room < 32 ? 0 : (room - 32) / 24 + 1);
  const unsigned char* in = next;
  unsigned char* out = put;
  for (std::size_t left = steps; left != 0; --left) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(text, 4), slash);
    const __m256i low = _mm256_and_si256(text, slash);
    const __m256i low_class = _mm256_shuffle_epi8(lut_lo, low);
    const __m256i high_class = _mm256_shuffle_epi8(lut_hi, high);
    if (_mm256_testz_si256(low_class, high_class) == 0) {
      break; // a character outside the alphabet in this block
    }
    const __m256i is_slash = _mm256_cmpeq_epi8(text, slash);
    const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(is_slash, high));
    const __m256i sextets = _mm256_add_epi8(text, roll);
    const __m256i pairs = _mm256_maddubs_epi16(sextets, pack_pairs);
    const __m256i quads = _mm256_madd_epi16(pairs, pack_quads);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(quads, order), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
    in += 32;
    out += 24;
  }
  next = in;
  put = out;
}

bool haveAvx2() {
  static const bool available = __builtin_cpu_supports("avx2") != 0;
  return available;
}

#endif

// Decodes whole quanta of alphabet characters for as far as they go, 32 characters a step with
// AVX2 where allowed and four after that: `next` stops at the first quantum that holds any other
// character (a line break, the padding, a refused character) or at the end.
void decodeQuanta(const unsigned char*& next, const unsigned char* end, unsigned char*& put,
                  [[maybe_unused]] const unsigned char* put_end,
                  [[maybe_unused]] bool use_vectors) {
#if defined(__x86_64__)
  if (use_vectors) {
    decodeBlocks(next, end, put, put_end);
  }
#endif
  while (end - next >= 4) {
    const std::uint32_t bits =
        kFirst[next[0]] | kSecond[next[1]] | kThird[next[2]] | kFourth[next[3]];
    if ((bits & kNotInAlphabet) != 0) {
      return;
    }
    putThree(bits, put);
    put += 3;
    next += 4;
  }
}

// Decodes `text` into `into`, which has room for text.size() / 4 * 3 bytes; the bytes written,
// or nothing when the text is not valid Base64. Bits left over in the last quantum are not
// checked: "aGk=" and "aGl=" both give "hi".
std::optional<std::size_t> decodeText(std::string_view text, unsigned char* into,
                                      bool use_vectors) {
  const auto* next = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = next + text.size();
  auto* const first_out = into;
  auto* const out_end = into + text.size() / 4 * 3;
  auto* put = first_out;
  const auto fail = [] { return std::optional<std::size_t>(); };

  for (;;) {
    decodeQuanta(next, end, put, out_end, use_vectors);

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
      return static_cast<std::size_t>(put - first_out);
    }
    if (filled == 4) {
      putThree(bits, put);
      put += 3;
      continue;
    }
    if (filled != 0) {
      return fail(); // a missing pad
    }
    return static_cast<std::size_t>(put - first_out);
  }
}

// Sized once for the most the text can hold, and trimmed to what it held.
bool decodeInto(std::string_view text, std::string& out, bool use_vectors) {
  const std::size_t most = text.size() / 4 * 3;
  std::optional<std::size_t> written;
#if defined(__cpp_lib_string_resize_and_overwrite)
  // Not zeroed first: a 24 000-byte job would be filled only to be overwritten.
  out.resize_and_overwrite(most, [&](char* into, std::size_t /*room*/) {
    written = decodeText(text, reinterpret_cast<unsigned char*>(into), use_vectors);
    return written.value_or(0);
  });
#else
  out.resize(most);
  written = decodeText(text, reinterpret_cast<unsigned char*>(out.data()), use_vectors);
  out.resize(written.value_or(0));
#endif
  return written.has_value();
}

// Sized once for all of `text`, and trimmed to the bytes of the run.
std::size_t decodeRunInto(std::string_view text, std::string& out, bool use_vectors) {
  const std::size_t most = text.size() / 4 * 3;
  const auto* const first = reinterpret_cast<const unsigned char*>(text.data());
  const auto* next = first;
  const auto decode = [&](char* into) {
    auto* put = reinterpret_cast<unsigned char*>(into);
    decodeQuanta(next, first + text.size(), put, put + most, use_vectors);
    return static_cast<std::size_t>(put - reinterpret_cast<unsigned char*>(into));
  };
#if defined(__cpp_lib_string_resize_and_overwrite)
  out.resize_and_overwrite(most, [&](char* into, std::size_t /*room*/) { return decode(into); });
#else
  out.resize(most);
  out.resize(decode(out.data()));
#endif
  return static_cast<std::size_t>(next - first);
}

} // namespace

bool decodeBase64(std::string_view text, std::string& out) {
#if defined(__x86_64__)
  return decodeInto(text, out, haveAvx2());
#else
  return decodeInto(text, out, false);
#endif
}

bool decodeBase64Scalar(std::string_view text, std::string& out) {
  return decodeInto(text, out, false);
}

std::size_t decodeBase64Run(std::string_view text, std::string& out) {
#if defined(__x86_64__)
  return decodeRunInto(text, out, haveAvx2());
#else
  return decodeRunInto(text, out, false);
#endif
}

std::size_t decodeBase64RunScalar(std::string_view text, std::string& out) {
  return decodeRunInto(text, out, false);
}

std::optional<std::string> decodeBase64(std::string_view text) {
  std::string out;
  if (!decodeBase64(text, out)) {
    return std::nullopt;
  }
  return out;
}

std::string encodeBase64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}
