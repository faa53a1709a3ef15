// Comparing protocol names (JSON keys, header names and tokens, host names) without regard to
// ASCII letter case. Locale-independent on purpose: these names are ASCII by definition.
#pragma once

#include <algorithm>
#include <string_view>

inline char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return asciiLower(x) == asciiLower(y);
         });
}
