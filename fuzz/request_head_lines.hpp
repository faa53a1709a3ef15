// A check shared by the fuzz targets that build HTTP request heads.
#pragma once

#include <cstddef>
#include <string_view>

// Counts the line ends of a request head; a bare CR or LF anywhere is a fault.
inline bool linesAreWhole(std::string_view head, std::size_t expected_lines) {
  std::size_t lines = 0;
  for (std::size_t at = 0; at < head.size(); ++at) {
    if (head[at] == '\r' && at + 1 < head.size() && head[at + 1] == '\n') {
      ++lines;
      ++at;
    } else if (head[at] == '\r' || head[at] == '\n') {
      return false;
    }
  }
  return lines == expected_lines;
}
