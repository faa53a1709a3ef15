// ostrevan-chaos [--minutes M] [--seed S] [--faults KIND,...] [--job-interval-ms N]
//                [--agent PATH] [--keep]
#include "chaos/chaos_soak.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
  ChaosSettings settings;
  settings.agent_binary = OSTREVAN_BINARY;
  for (int k = 1; k < argc; ++k) {
    const std::string_view arg = argv[k];
    const bool has_value = k + 1 < argc;
    if (arg == "--minutes" && has_value) {
      settings.minutes = std::strtod(argv[++k], nullptr);
    } else if (arg == "--seed" && has_value) {
      settings.seed = std::strtoull(argv[++k], nullptr, 10);
    } else if (arg == "--job-interval-ms" && has_value) {
      settings.mean_job_interval =
          std::chrono::microseconds(static_cast<long>(std::strtod(argv[++k], nullptr) * 1000));
    } else if (arg == "--agent" && has_value) {
      settings.agent_binary = argv[++k];
    } else if (arg == "--faults" && has_value) {
      settings.faults.clear();
      std::string_view list = argv[++k];
      while (!list.empty()) {
        const std::string_view name = list.substr(0, list.find(','));
        list.remove_prefix(std::min(list.size(), name.size() + 1));
        const std::optional<LinkFault> fault = linkFaultNamed(name);
        if (!fault) {
          std::printf("ostrevan-chaos: no fault named \"%.*s\"\n", static_cast<int>(name.size()),
                      name.data());
          return 2;
        }
        settings.faults.push_back(*fault);
      }
    } else if (arg == "--keep") {
      settings.keep_folder = true;
    } else {
      std::puts("usage: ostrevan-chaos [--minutes M] [--seed S] [--faults KIND,...] "
                "[--job-interval-ms N] [--agent PATH] [--keep]");
      std::puts("kinds: close-1001 close-1012 drop reset refuse silent interrupt disconnect "
                "disconnect+connect");
      return 2;
    }
  }
  if (settings.minutes <= 0 || settings.mean_job_interval.count() <= 0 || settings.faults.empty()) {
    std::puts("ostrevan-chaos: --minutes and --job-interval-ms must be above 0");
    return 2;
  }
  return runChaosSoak(settings);
}
