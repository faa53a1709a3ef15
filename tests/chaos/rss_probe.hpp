// The agent's memory as the kernel counts it: VmRSS (everything resident, shared libraries
// included) and RssAnon (its own heap and stacks), from /proc/PID/status.
#pragma once

#include <optional>
#include <sys/types.h>

struct RssFigure {
  long vm_rss_kb = 0;
  long rss_anon_kb = 0;
};

// Nothing when the process is gone.
std::optional<RssFigure> readRss(pid_t pid);
