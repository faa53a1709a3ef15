// Fuzzes the payload decoder against a plain reference decoder written for clarity, not speed:
// both must accept the same texts and give the same bytes (also the scalar path alone, and both
// paths in two steps, as the relay message's reader decodes), and any bytes encoded in the
// standard form, with line breaks anywhere, must decode back unchanged.
#include "link/base64.hpp"
#include "support/base64_reference.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encode(std::string_view bytes, std::uint8_t break_every) {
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
    put(kAlphabet[n >> 18 & 63]);
    put(kAlphabet[n >> 12 & 63]);
    put(kAlphabet[n >> 6 & 63]);
    put(kAlphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest != 0) {
    std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (rest == 2) {
      n |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    }
    put(kAlphabet[n >> 18 & 63]);
    put(kAlphabet[n >> 12 & 63]);
    put(rest == 2 ? kAlphabet[n >> 6 & 63] : '=');
    put('=');
  }
  return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // As text: the same verdict and the same bytes as the reference, also when decoding into a
  // buffer that still holds an earlier job.
  const auto expected = referenceDecodeBase64(input);
  const auto decoded = decodeBase64(input);
  if (decoded.has_value() != expected.has_value() || (decoded && *decoded != *expected)) {
    std::abort();
  }
  std::string reused(input.substr(0, size / 2));
  if (decodeBase64(input, reused) != expected.has_value() ||
      reused != expected.value_or(std::string())) {
    std::abort();
  }
  std::string scalar;
  if (decodeBase64Scalar(input, scalar) != expected.has_value() ||
      scalar != expected.value_or(std::string())) {
    std::abort();
  }

  // In two steps, as the relay message's reader decodes a payload: the run of whole quanta as it
  // comes to it, then the rest. The run's bytes and the rest's are the text's bytes.
  for (auto* const decodeRun : {decodeBase64Run, decodeBase64RunScalar}) {
    std::string bytes(input.substr(0, size / 3));
    const std::size_t taken = decodeRun(input, bytes);
    std::string rest;
    const bool rest_ok = decodeBase64(input.substr(std::min(taken, size)), rest);
    if (taken % 4 != 0 || taken > size || bytes.size() != taken / 4 * 3 ||
        rest_ok != expected.has_value() || (rest_ok && bytes + rest != *expected)) {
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
