// ostrevan-chaos [--minutes M] [--seed S] [--faults KIND,...] [--steady-minutes M]
//                [--job-interval-ms N] [--agent PATH] [--keep]
// ostrevan-chaos --hostile [--minutes M] [--seed S] [--flood-seconds N] [--no-memory-target]
//                [--agent PATH] [--keep]
#include "chaos/chaos_soak.hpp"
#include "chaos/hostile_soak.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void usage() {
  std::puts("usage: ostrevan-chaos [--minutes M] [--seed S] [--faults KIND,...] "
            "[--steady-minutes M] [--job-interval-ms N] [--agent PATH] [--keep]");
  std::puts("       ostrevan-chaos --hostile [--minutes M] [--seed S] [--flood-seconds N] "
            "[--no-memory-target] [--agent PATH] [--keep]");
  std::puts("kinds: close-1001 close-1012 drop reset refuse silent interrupt disconnect "
            "disconnect+connect kill-9 scheduler power-cut");
}

// Replaces the faults already set rather than adding to them, and keeps the order and repeats of
// the list. On an unknown name it returns false with only the names before it stored, so the
// caller must not go on with them.
bool takeFaults(std::string_view list, std::vector<LinkFault>& faults) {
  faults.clear();
  while (!list.empty()) {
    // Without a comma, find gives npos and the name is the whole rest. For "drop,reset" the first
    // round takes "drop" and removes 5 characters; the second takes "reset", where min holds the
    // removal to the 5 that are left instead of 6.
    const std::string_view name = list.substr(0, list.find(','));
    list.remove_prefix(std::min(list.size(), name.size() + 1));
    const std::optional<LinkFault> fault = linkFaultNamed(name);
    if (!fault) {
      // The name is a view into the list with no null at its end, so its length must be passed to
      // printf.
      std::printf("ostrevan-chaos: no fault named \"%.*s\"\n", static_cast<int>(name.size()),
                  name.data());
      return false;
    }
    faults.push_back(*fault);
  }
  return true;
}

} // namespace

// Fills the settings of both soaks side by side, since --hostile may come after the options they
// share. A bad command line returns 2 before either soak starts.
int main(int argc, char** argv) {
  ChaosSettings settings;
  HostileSettings hostile;
  bool run_hostile = false;
  settings.agent_binary = OSTREVAN_BINARY;
  hostile.agent_binary = OSTREVAN_BINARY;
  for (int k = 1; k < argc; ++k) {
    const std::string_view arg = argv[k];
    // An option that needs a value but comes last matches no branch and ends in the usage text.
    const bool has_value = k + 1 < argc;
    if (arg == "--minutes" && has_value) {
      // Text that is no number becomes 0, which the check after the loop refuses.
      settings.minutes = std::strtod(argv[++k], nullptr);
      hostile.minutes = settings.minutes;
    } else if (arg == "--seed" && has_value) {
      settings.seed = std::strtoull(argv[++k], nullptr, 10);
      hostile.seed = settings.seed;
    } else if (arg == "--job-interval-ms" && has_value) {
      // Scaled to microseconds before the cast so that fractions survive: 0.5 ms becomes 500.
      // Anything under 0.001 ms is cut to 0 and refused below.
      settings.mean_job_interval =
          std::chrono::microseconds(static_cast<long>(std::strtod(argv[++k], nullptr) * 1000));
    } else if (arg == "--steady-minutes" && has_value) {
      settings.steady_minutes = std::strtod(argv[++k], nullptr);
    } else if (arg == "--flood-seconds" && has_value) {
      hostile.flood =
          std::chrono::milliseconds(static_cast<long>(std::strtod(argv[++k], nullptr) * 1000));
    } else if (arg == "--agent" && has_value) {
      settings.agent_binary = argv[++k];
      hostile.agent_binary = settings.agent_binary;
    } else if (arg == "--faults" && has_value) {
      if (!takeFaults(argv[++k], settings.faults)) {
        return 2;
      }
    } else if (arg == "--keep") {
      settings.keep_folder = true;
      hostile.keep_folder = true;
    } else if (arg == "--hostile") {
      run_hostile = true;
    } else if (arg == "--no-memory-target") {
      hostile.memory_target = false;
    } else {
      usage();
      return 2;
    }
  }
  // Checked once for both soaks, whichever will run. The value of --minutes is stored in both
  // settings, so testing one is enough; a flood or steady time that was not given passes.
  if (settings.minutes <= 0 || settings.mean_job_interval.count() <= 0 || settings.faults.empty() ||
      (hostile.flood && hostile.flood->count() <= 0) || settings.steady_minutes.value_or(0) < 0) {
    std::puts("ostrevan-chaos: --minutes, --job-interval-ms and --flood-seconds must be above 0, "
              "--steady-minutes not below 0, and --faults must name a kind");
    return 2;
  }
  return run_hostile ? runHostileSoak(hostile) : runChaosSoak(settings);
}
