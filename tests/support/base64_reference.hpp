// A Base64 decoder written for clarity, not speed, to judge the agent's fast one against: CR and
// LF dropped, whole quanta, "=" only as the last one or two characters of the text, and the bits
// under the padding ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline std::optional<std::string> referenceDecodeBase64(std::string_view text) {
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string kept;
  for (const char c : text) {
    if (c != '\r' && c != '\n') {
      kept += c;
    }
  }
  if (kept.size() % 4 != 0) {
    return std::nullopt;
  }
  const std::size_t pads = kept.ends_with("==") ? 2 : kept.ends_with("=") ? 1 : 0;
  std::string bytes;
  for (std::size_t quantum = 0; quantum < kept.size(); quantum += 4) {
    const bool last = quantum + 4 == kept.size();
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      if (last && k >= 4 - pads) {
        bits <<= 6;
        continue;
      }
      const std::size_t value = alphabet.find(kept[quantum + k]);
      if (value == std::string_view::npos) {
        return std::nullopt;
      }
      bits = bits << 6 | static_cast<std::uint32_t>(value);
    }
    for (std::size_t k = 0; k < (last ? 3 - pads : 3); ++k) {
      bytes += static_cast<char>(bits >> (16 - 8 * k));
    }
  }
  return bytes;
}
