// Pinning for stable ratios: the harness (relay, printer, job making) on one CPU and the
// contender on another, so that neither takes CPU time from the other.
#pragma once

struct CpuPlan {
  int harness = -1; // -1: nothing is pinned
  int contender = -1;
  bool pinned() const { return harness >= 0 && contender >= 0; }
};

// The first two CPUs this process may run on; an unpinned plan when it has fewer than two.
CpuPlan planCpus();
// Pins the calling thread to `cpu`; threads and processes it starts afterwards inherit that.
// False when the kernel refused.
bool pinThisThread(int cpu);
