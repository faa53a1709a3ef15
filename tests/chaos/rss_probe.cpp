// Two lines of /proc/PID/status.
#include "chaos/rss_probe.hpp"

#include <fstream>
#include <string>

// Scans the status file line by line; a missing RssAnon line leaves that figure at 0, but without
// a VmRSS line, as for a zombie, the result is empty.
std::optional<RssFigure> readRss(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) {
    return std::nullopt;
  }
  RssFigure figure;
  bool found = false;
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      // stol skips the blanks after the colon and stops before the unit.
      figure.vm_rss_kb = std::stol(line.substr(6));
      found = true;
    } else if (line.starts_with("RssAnon:")) {
      figure.rss_anon_kb = std::stol(line.substr(8));
    }
  }
  return found ? std::optional(figure) : std::nullopt;
}
