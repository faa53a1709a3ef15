// CPU affinity for the harness and its contenders (sched_setaffinity).
#include "bench_pinning.hpp"

#include <sched.h>

CpuPlan planCpus() {
  cpu_set_t allowed{};
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
    return {};
  }
  CpuPlan plan;
  for (int cpu = 0; cpu < CPU_SETSIZE && !plan.pinned(); ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) {
      continue;
    }
    (plan.harness < 0 ? plan.harness : plan.contender) = cpu;
  }
  // With a single allowed CPU the loop ends with only harness set; that half-filled plan is
  // swapped for an empty one, so both fields are set or both are -1.
  return plan.pinned() ? plan : CpuPlan{};
}

bool pinThisThread(int cpu) {
  cpu_set_t only{};
  CPU_ZERO(&only);
  CPU_SET(cpu, &only);
  return ::sched_setaffinity(0, sizeof only, &only) == 0;
}
