// The report: every figure as a Markdown table, ratios to both floors of the same run, and one
// verdict table for the targets, so that bench/RESULTS.md can be regenerated from one run.
#include "bench_report.hpp"

#include "bench_stats.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <optional>
#include <sys/utsname.h>
#include <thread>

namespace {

// VmRSS of the agent before the link was rewritten (bench/RESULTS.md of 2026-12-16), the mark
// for "no regression"; the slack covers run-to-run noise.
constexpr long kIdleNoLinkKiBBefore = 5868;
constexpr long kIdleWssLinkKiBBefore = 9677;
// verdictTable multiplies both marks by this: 5868 KiB allows up to 6161.4 KiB, and 9677 KiB up to
// 10160.85 KiB. The row labels spell out "+ 5 %" on their own, so a new slack needs new labels
// too.
constexpr double kRssSlack = 1.05;

// std::endl flushes each line, so the rows printed so far are kept even if a later step ends the
// program.
void say(const std::string& line) {
  std::cout << line << std::endl;
}

// The result is cut at 63 characters and the buffer starts zeroed, so the text is terminated in
// any case. fixed(0.847, 2) gives "0.85".
std::string fixed(double value, int decimals) {
  std::array<char, 64> text{};
  std::snprintf(text.data(), text.size(), "%.*f", decimals, value);
  return text.data();
}

// A negative value is the mark for "not measured", as in the cpu, cpu_x and switches fields of
// Medians. Zero is a real figure and is printed as one.
std::string orNa(double value, int decimals) {
  return value < 0 ? std::string("n/a") : fixed(value, decimals);
}

// Takes KiB, the unit in which /proc reports memory: 5868 becomes "5.73 MiB". A negative count
// means that there was no reading.
std::string mib(long kib) {
  return kib < 0 ? "n/a" : fixed(static_cast<double>(kib) / 1024.0, 2) + " MiB";
}

std::string payloadName(std::size_t size) {
  return std::to_string(size) + " B";
}

// Lets the figures be tied to the machine, kernel and compiler that gave them. __VERSION__ is the
// compiler of this harness, fixed at build time; the rest is read when the report is printed.
std::string machineLine() {
  std::string cpu = "unknown CPU";
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("model name", 0) == 0) {
      // The line has the form "model name : X", so +2 skips the colon and the blank after it. The
      // first entry is enough, since the file repeats it for each CPU; without such a line the
      // text stays "unknown CPU".
      cpu = line.substr(line.find(':') + 2);
      break;
    }
  }
  // Zeroed first, so that the release is an empty string if uname fails.
  utsname names{};
  ::uname(&names);
  std::array<char, 32> date{};
  const std::time_t now = std::time(nullptr);
  // std::localtime returns a pointer to shared static storage, so this must not run while another
  // thread converts times. The text takes 16 characters, well within the buffer.
  std::strftime(date.data(), date.size(), "%Y-%m-%d %H:%M", std::localtime(&now));
  return std::string("Machine: ") + std::to_string(std::thread::hardware_concurrency()) +
         " CPUs (nproc), " + cpu + ", Linux " + names.release + ", g++ " + __VERSION__ + "; " +
         date.data();
}

// Medians over the runs of one contender and size; ratios are per run, to that run's `floor`.
struct Medians {
  // Stays false when no run has usable figures for both the contender and the floor. The zeros
  // below are then no measurements, so test this before reading a rate or a latency.
  bool ok = false;
  double rate = 0;
  // Above 1 means more jobs per second than the floor. For the latency and CPU ratios it is the
  // reverse: below 1 is better than the floor.
  double rate_x = 0;
  double p50 = 0;
  double p50_x = 0;
  double p99 = 0;
  double p99_x = 0;
  // These three start at -1 because they can be missing from a run that is otherwise ok. They can
  // thus be read without testing ok, as long as a negative value is refused.
  double cpu = -1;
  double cpu_x = -1;
  double switches = -1;
};

// Each column gets its own median, so the cells of one row may come from different runs. A ratio
// is the median of the per-run ratios, not the ratio of two medians: rates 900, 1000 and 1100 over
// floors of 1000, 1250 and 1000 give 0.9, 0.8 and 1.1, so 0.9, while the medians 1000 and 1000
// would give 1.0.
Medians mediansOf(const std::vector<RunFigures>& runs, const std::string& name, std::size_t size,
                  const std::string& floor_name) {
  std::vector<double> rate;
  std::vector<double> rate_x;
  std::vector<double> p50;
  std::vector<double> p50_x;
  std::vector<double> p99;
  std::vector<double> p99_x;
  std::vector<double> cpu;
  std::vector<double> cpu_x;
  std::vector<double> switches;
  for (const RunFigures& run : runs) {
    const auto found = run.by_contender.find(name);
    const auto floor = run.by_contender.find(floor_name);
    // A run counts only with both sides ok, as a ratio needs the two from the same run. The end()
    // tests must come first, since the later ones dereference the iterators. at() throws for an
    // absent size, so a contender that is present needs an entry for the size even when that phase
    // failed.
    if (found == run.by_contender.end() || floor == run.by_contender.end() ||
        !found->second.at(size).ok || !floor->second.at(size).ok) {
      continue;
    }
    const PhaseFigures& f = found->second.at(size);
    const PhaseFigures& base = floor->second.at(size);
    rate.push_back(f.jobs_per_second);
    rate_x.push_back(f.jobs_per_second / base.jobs_per_second);
    p50.push_back(f.p50_us);
    p50_x.push_back(f.p50_us / base.p50_us);
    p99.push_back(f.p99_us);
    p99_x.push_back(f.p99_us / base.p99_us);
    // A CPU figure of 0 is kept, but a floor of 0 cannot be a divisor, so such a run adds to cpu
    // and not to cpu_x. The two lists may differ in length.
    if (f.cpu_us_per_job >= 0) {
      cpu.push_back(f.cpu_us_per_job);
      if (base.cpu_us_per_job > 0) {
        cpu_x.push_back(f.cpu_us_per_job / base.cpu_us_per_job);
      }
    }
    if (f.voluntary_switches_per_job >= 0) {
      switches.push_back(f.voluntary_switches_per_job);
    }
  }
  Medians m;
  // median gives 0 for an empty set, which would pass for a measurement, so the default with ok
  // false is returned instead.
  if (rate.empty()) {
    return m;
  }
  m.ok = true;
  m.rate = median(rate);
  m.rate_x = median(rate_x);
  m.p50 = median(p50);
  m.p50_x = median(p50_x);
  m.p99 = median(p99);
  m.p99_x = median(p99_x);
  // For the same reason an empty list becomes -1 here, which orNa prints as "n/a" and the verdicts
  // refuse.
  m.cpu = cpu.empty() ? -1 : median(cpu);
  m.cpu_x = cpu_x.empty() ? -1 : median(cpu_x);
  m.switches = switches.empty() ? -1 : median(switches);
  return m;
}

// The strace pass of a contender and size, from whichever run holds it.
const SyscallFigures* syscallsOf(const std::vector<RunFigures>& runs, const std::string& name,
                                 std::size_t size) {
  // The first run with a usable trace wins; counts are not combined over runs. The pointer leads
  // into `runs` and is valid only while that vector lives unchanged.
  for (const RunFigures& run : runs) {
    const auto contender = run.syscalls.find(name);
    if (contender == run.syscalls.end()) {
      continue;
    }
    const auto found = contender->second.find(size);
    if (found != contender->second.end() && found->second.ok) {
      return &found->second;
    }
  }
  return nullptr;
}

// Median over the runs of `of(agent) / of(peer)`; nothing when no run has both.
std::optional<double> peerRatio(const std::vector<RunFigures>& runs, const std::string& peer,
                                std::size_t size, double (*of)(const PhaseFigures&)) {
  std::vector<double> ratios;
  for (const RunFigures& run : runs) {
    const auto agent = run.by_contender.find("agent");
    const auto other = run.by_contender.find(peer);
    if (agent == run.by_contender.end() || other == run.by_contender.end() ||
        !agent->second.at(size).ok || !other->second.at(size).ok) {
      continue;
    }
    const double mine = of(agent->second.at(size));
    const double theirs = of(other->second.at(size));
    // Both must be positive: this drops the negative mark for a missing CPU figure and also keeps
    // zero from being the divisor.
    if (mine > 0 && theirs > 0) {
      ratios.push_back(mine / theirs);
    }
  }
  // An empty set would give a median of 0, which peerTable would print as a ratio or divide by.
  if (ratios.empty()) {
    return std::nullopt;
  }
  return median(ratios);
}

// The count comes first, then the names: two threads "main" and "link" give "2: main, link". An
// empty list means that there was no reading, not that there were no threads.
std::string threadList(const std::vector<std::string>& names) {
  if (names.empty()) {
    return "n/a";
  }
  std::string text = std::to_string(names.size()) + ":";
  for (std::size_t k = 0; k < names.size(); ++k) {
    text += (k == 0 ? " " : ", ") + names[k];
  }
  return text;
}

// The order of the rows in each contender table. The names are also the keys looked up in
// by_contender and syscalls, so they must match those under which the figures were stored. The
// floors are listed too, and a floor's ratios to itself are 1.00.
constexpr std::array<const char*, 6> kContenders = {kFloor,  kReceivingFloor, kConfirmingFloor,
                                                    "agent", "node",          "python"};

// Every contender with its ratios to `floor_name` ("x floor" for the floor, "x recv." for the
// receiving floor, "x conf." for the confirming floor).
void contenderTable(const std::vector<RunFigures>& runs, const std::string& floor_name) {
  const std::string x = floor_name == kFloor            ? "x floor"
                        : floor_name == kReceivingFloor ? "x recv."
                                                        : "x conf.";
  say("| contender | payload | jobs/s | " + x + " | p50 µs | " + x + " | p99 µs | " + x +
      " | CPU µs/job | " + x + " | vol. cs/job | syscalls/job |");
  // One mark for each of the twelve columns, the first left as it is and the others aligned right.
  // A new column has to be added to the header, here and in the row below.
  say("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|");
  for (const char* name : kContenders) {
    for (const std::size_t size : kSizes) {
      const Medians m = mediansOf(runs, name, size, floor_name);
      // A size without usable figures gets no row instead of a row of zeros. If the floor of this
      // table failed in every run, the rows of all contenders vanish for that size.
      if (!m.ok) {
        continue;
      }
      // This count does not depend on the floor, so the last column is the same in all the tables
      // printed from the same runs.
      const SyscallFigures* calls = syscallsOf(runs, name, size);
      say("| " + std::string(name) + " | " + payloadName(size) + " | " + fixed(m.rate, 0) + " | " +
          fixed(m.rate_x, 2) + " | " + fixed(m.p50, 0) + " | " + fixed(m.p50_x, 2) + " | " +
          fixed(m.p99, 0) + " | " + fixed(m.p99_x, 2) + " | " + orNa(m.cpu, 0) + " | " +
          orNa(m.cpu_x, 2) + " | " + orNa(m.switches, 2) + " | " +
          (calls != nullptr ? fixed(calls->total_per_job, 1) : std::string("n/a")) + " |");
    }
  }
}

// The agent's calls per job by name, the most frequent at 100 B first.
void agentSyscallTable(const std::vector<RunFigures>& runs) {
  // Turns the figures round, from calls within a size to sizes within a call, so that each call
  // becomes one row. A call seen at only one size still gets a row, with 0.00 for the others.
  std::map<std::string, std::map<std::size_t, double>> by_call;
  for (const std::size_t size : kSizes) {
    if (const SyscallFigures* calls = syscallsOf(runs, "agent", size)) {
      for (const auto& [call, per_job] : calls->per_job) {
        by_call[call][size] = per_job;
      }
    }
  }
  if (by_call.empty()) {
    say("No system-call figures for the agent.");
    return;
  }
  // A map is bound to the order of its keys, so the rows are copied to a vector that can be sorted
  // by count.
  std::vector<std::pair<std::string, std::map<std::size_t, double>>> rows(by_call.begin(),
                                                                          by_call.end());
  // A stable sort leaves calls with equal counts in the map's alphabetical order, so equal figures
  // give an equal table. A call not seen at 100 B counts as 0 and goes to the end.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    const auto at100 = [](const auto& row) {
      const auto found = row.second.find(100);
      return found == row.second.end() ? 0.0 : found->second;
    };
    return at100(a) > at100(b);
  });
  // The sizes are written out here while the cells follow kSizes, so a change to kSizes or to its
  // order needs the same change in this line.
  say("| agent: system call | calls per job, 100 B | 4096 B | 24000 B |");
  say("|---|---:|---:|---:|");
  for (const auto& [call, per_size] : rows) {
    std::string line = "| " + call;
    bool shown = false;
    for (const std::size_t size : kSizes) {
      const auto found = per_size.find(size);
      const double per_job = found == per_size.end() ? 0.0 : found->second;
      // 0.005 is about the least that two decimals still show as 0.01. With 1000 jobs, 5 calls
      // keep the row and 2 calls (0.002) do not, unless another size reaches the limit.
      shown = shown || per_job >= 0.005;
      line += " | " + fixed(per_job, 2);
    }
    // Calls of the start-up of a thread or of a log line, far below one a job, are left out.
    if (shown) {
      say(line + " |");
    }
  }
  // Taken from the trace's own total, not summed from the rows above, so leaving out rare calls
  // does not lower it. A size without a trace shows "n/a" here, though the rows above show 0.00
  // for it.
  std::string total = "| total";
  for (const std::size_t size : kSizes) {
    const SyscallFigures* calls = syscallsOf(runs, "agent", size);
    total += " | " + (calls != nullptr ? fixed(calls->total_per_job, 2) : std::string("n/a"));
  }
  say(total + " |");
}

// Both columns are arranged so that a value above 1 favours the agent, which is why the CPU ratio
// has the peer on top and the rate ratio has the agent there.
void peerTable(const std::vector<RunFigures>& runs) {
  say("| agent against | payload | agent jobs/s ÷ peer's | peer CPU/job ÷ agent's |");
  say("|---|---:|---:|---:|");
  // These lambdas capture nothing, so they convert to the plain function pointer that peerRatio
  // takes.
  const auto rate = [](const PhaseFigures& f) { return f.jobs_per_second; };
  const auto cpu = [](const PhaseFigures& f) { return f.cpu_us_per_job; };
  for (const char* peer : {"python", "node"}) {
    for (const std::size_t size : kSizes) {
      const auto rate_ratio = peerRatio(runs, peer, size, rate);
      const auto cpu_ratio = peerRatio(runs, peer, size, cpu);
      // Without a rate there is no row at all, while a missing CPU ratio costs only its own cell.
      if (!rate_ratio) {
        continue;
      }
      // peerRatio divides agent by peer, so the CPU ratio is turned over: 50 µs against the peer's
      // 200 µs is 0.25, shown as 4.00x. It cannot be zero, since peerRatio takes only positive
      // figures.
      say("| " + std::string(peer) + " peer | " + payloadName(size) + " | " +
          fixed(*rate_ratio, 2) + "x | " +
          (cpu_ratio ? fixed(1.0 / *cpu_ratio, 2) + "x" : std::string("n/a")) + " |");
    }
  }
}

// Targets: each row met or not; false when any is not.
bool verdictTable(const Options& options, const BenchFigures& figures) {
  const std::vector<RunFigures>& runs = figures.runs;
  const MemoryFigures& memory = figures.memory;
  say("| target | payload | measured | verdict |");
  say("|---|---:|---:|---|");
  bool all_met = true;
  // Prints a row and folds its verdict into all_met. Once false it stays false, and the later rows
  // are still evaluated and printed, so one miss does not hide others.
  const auto target = [&](const std::string& what, const std::string& payload,
                          const std::string& measured, bool met) {
    all_met = all_met && met;
    say("| " + what + " | " + payload + " | " + measured + " | " + (met ? "met" : "NOT met") +
        " |");
  };

  // CPU and rate against the floors that read the relay's frames as the agent must: the
  // receiving floor, and the confirming floor, which also waits for the printer's end as the
  // agent has to before a job is sent; latency against the floor, as before.
  constexpr double kCpuX = 1.2;  // at most
  constexpr double kRateX = 0.8; // at least
  for (const std::size_t size : kSizes) {
    const Medians bare = mediansOf(runs, "agent", size, kFloor);
    const std::string payload = payloadName(size);
    for (const char* floor : {kReceivingFloor, kConfirmingFloor}) {
      const Medians m = mediansOf(runs, "agent", size, floor);
      // Missing figures count as a missed target, so a run with gaps cannot end with all targets
      // met.
      if (!m.ok) {
        target("agent measured against the " + std::string(floor), payload, "failed", false);
        continue;
      }
      // The lower bound is needed because the mark for a missing ratio, -1, would otherwise
      // satisfy the upper limit.
      target("CPU per job <= " + fixed(kCpuX, 1) + "x " + floor, payload,
             m.cpu_x < 0 ? "n/a" : fixed(m.cpu_x, 2) + "x", m.cpu_x >= 0 && m.cpu_x <= kCpuX);
      // The verdict uses the unrounded ratio and the cell shows two decimals: 0.796 reads "0.80x"
      // and is still not met.
      target("jobs/s >= " + fixed(kRateX, 1) + "x " + floor, payload, fixed(m.rate_x, 2) + "x",
             m.rate_x >= kRateX);
    }
    // Tested only after the other two floors, so that a failure of the bare floor costs the
    // latency row and leaves the CPU and rate rows in place.
    if (!bare.ok) {
      target("agent measured against the floor", payload, "failed", false);
      continue;
    }
    target("p50 latency <= 1.4x floor", payload, fixed(bare.p50_x, 2) + "x", bare.p50_x <= 1.4);
  }

  const SyscallFigures* calls = syscallsOf(runs, "agent", 100);
  // The null test comes before the dereference in both places, and a missing trace is a missed
  // target.
  target("system calls per network job <= 10", "100 B",
         calls != nullptr ? fixed(calls->total_per_job, 1) : std::string("n/a"),
         calls != nullptr && calls->total_per_job <= 10);
  // ok is not tested here: without figures switches is -1, which prints as "n/a" and fails the >=
  // 0 below.
  const Medians small = mediansOf(runs, "agent", 100, kFloor);
  target("voluntary context switches per network job <= 1", "100 B", orNa(small.switches, 2),
         small.switches >= 0 && small.switches <= 1);

  // The panel's accept thread, the link thread and the interrupt watcher.
  const RunFigures& last = runs.back();
  // The counts come from the last run alone. Zero means that the threads were not read, so the
  // verdict asks for more than 0 as well as at most 3.
  const std::size_t before_jobs = last.agent_threads_before_jobs.size();
  const std::size_t between_jobs = last.agent_threads_between_jobs.size();
  target("threads with a live link <= 3 (panel accept, link, interrupt watcher)", "",
         std::to_string(before_jobs) + " before the first job, " + std::to_string(between_jobs) +
             " between jobs",
         before_jobs > 0 && before_jobs <= 3 && between_jobs > 0 && between_jobs <= 3);

  // A missing reading, negative or zero, must not pass as a low one. With the mark 5868, 6161 KiB
  // is met and 6162 KiB is not.
  const auto notAbove = [](long kib, long before) {
    return kib > 0 && static_cast<double>(kib) <= static_cast<double>(before) * kRssSlack;
  };
  target("VmRSS idle, no link: no regression (<= " + mib(kIdleNoLinkKiBBefore) + " + 5 %)", "",
         mib(memory.idle_no_link_kib), notAbove(memory.idle_no_link_kib, kIdleNoLinkKiBBefore));
  target("VmRSS idle, live wss:// link: no regression (<= " + mib(kIdleWssLinkKiBBefore) +
             " + 5 %)",
         "", mib(memory.wss_link_kib), notAbove(memory.wss_link_kib, kIdleWssLinkKiBBefore));
  // Both readings are needed, and the first is the divisor below. If either is missing, the two
  // rows of the long run give way to one failed row with the error.
  if (memory.after_1k_kib > 0 && memory.after_all_kib > 0) {
    // The base is the reading after 1 000 jobs, so memory taken up to then is not counted as
    // growth. From 10000 to 10400 KiB is 4.0 %. A fall is limited as well, since the verdict takes
    // the absolute value.
    const double change = 100.0 * static_cast<double>(memory.after_all_kib - memory.after_1k_kib) /
                          static_cast<double>(memory.after_1k_kib);
    target("VmRSS flat (+-5 %) over " + std::to_string(options.memory_jobs) + " jobs", "",
           fixed(change, 1) + " % (after 1 000 jobs to after all)", std::abs(change) <= 5.0);
    // The first network job may open what the link keeps for later printer connections:
    // growth counts from there on.
    target("no descriptor growth over the jobs", "",
           std::to_string(memory.wss_link_fds) + " idle, " + std::to_string(memory.after_1k_fds) +
               " after 1 000, " + std::to_string(memory.after_all_fds) + " after all",
           memory.after_all_fds <= memory.after_1k_fds);
  } else {
    target("long wss:// run", "", "failed: " + memory.error, false);
  }
  // For an empty set the median is 0, which would meet the limit, so both the cell and the verdict
  // below test for emptiness first.
  const double startup = median(memory.startup_ms);
  target("start-up to the panel's first answer <= 10 ms", "",
         memory.startup_ms.empty() ? "n/a" : fixed(startup, 1) + " ms",
         !memory.startup_ms.empty() && startup <= 10.0);
  return all_met;
}

// Gives the values without a verdict. The thread lists are those of the last run, while the
// memory, start-up and long-run figures are held once for the whole benchmark.
void agentTable(const Options& options, const BenchFigures& figures) {
  const MemoryFigures& memory = figures.memory;
  const RunFigures& last = figures.runs.back();
  say("| agent figure | value |");
  say("|---|---:|");
  say("| threads with a live link, before the first job | " +
      threadList(last.agent_threads_before_jobs) + " |");
  say("| threads with a live link, between jobs | " + threadList(last.agent_threads_between_jobs) +
      " |");
  say("| start to the panel's first answer (median of " + std::to_string(memory.startup_ms.size()) +
      ") | " + fixed(median(memory.startup_ms), 1) + " ms |");
  say("| VmRSS idle, no link (empty account) | " + mib(memory.idle_no_link_kib) + " |");
  say("| open descriptors idle, no link | " + std::to_string(memory.idle_no_link_fds) + " |");
  say("| VmRSS idle, live ws:// link | " + mib(memory.ws_link_kib) + " |");
  say("| VmRSS idle, live wss:// link (SSL_CERT_FILE = test CA only) | " +
      mib(memory.wss_link_kib) + " |");
  // Both are parts of the VmRSS in the row above. The kernel also counts shared memory in VmRSS,
  // so the two may add up to less.
  say("| of which RssAnon (heap, stacks) / RssFile (binary, shared libraries) | " +
      mib(memory.wss_link_anon_kib) + " / " + mib(memory.wss_link_file_kib) + " |");
  say("| open descriptors idle, live wss:// link | " + std::to_string(memory.wss_link_fds) + " |");
  say("| VmRSS idle, live wss:// link (Debian's whole trust store + test CA) | " +
      mib(memory.wss_system_store_kib) + " |");
  say("| VmRSS after 1 000 jobs over wss:// | " + mib(memory.after_1k_kib) + " |");
  say("| VmRSS after " + std::to_string(options.memory_jobs) + " jobs over wss:// | " +
      mib(memory.after_all_kib) + " |");
  say("| VmHWM (peak) over the long run | " + mib(memory.peak_kib) + " |");
  say("| jobs/s over wss:// in the long run (sizes in turn, back to back) | " +
      fixed(memory.wss_jobs_per_second, 0) + " |");
  say("| agent CPU (user + system) per job over wss:// in the long run | " +
      orNa(memory.wss_cpu_us_per_job, 0) + " µs |");
  // A negative size means that the binary could not be measured. The divisor is 1024 * 1024:
  // 1572864 bytes are 1.50 MiB.
  const long stripped = figures.stripped_bytes;
  say("| stripped binary | " +
      (stripped < 0 ? std::string("n/a")
                    : std::to_string(stripped) + " bytes (" +
                          fixed(static_cast<double>(stripped) / 1048576.0, 2) + " MiB)") +
      " |");
}

} // namespace

// Needs at least one run, because verdictTable and agentTable take the last one with back(), which
// is undefined on an empty vector.
int report(const Options& options, const BenchFigures& figures) {
  say("");
  say(machineLine());
  say(figures.cpus.pinned() ? "Pinned (sched_setaffinity): the harness (relay, printer) on CPU " +
                                  std::to_string(figures.cpus.harness) +
                                  "; the contender, or a floor's delivering thread, on CPU " +
                                  std::to_string(figures.cpus.contender) + "."
                            : "Not pinned: the harness and the contenders share the CPUs.");
  say("Runs: " + std::to_string(figures.runs.size()) +
      "; per payload size and run: " + std::to_string(options.rate_jobs) +
      " jobs back to back (rate; CPU and voluntary context switches per job), then " +
      std::to_string(options.latency_jobs) +
      " jobs one at a time (latency, relay send to the printer's last byte). Medians of the "
      "runs; ratios are to the floors of the same run.");
  say(options.syscall_jobs > 0
          ? "System calls: strace -c attached after the timed phases of the last run, " +
                std::to_string(options.syscall_jobs) + " jobs one at a time per size."
          : "System calls: not counted (--syscall-jobs 0).");
  // The empty lines are part of the Markdown: without one, a table or paragraph could run into the
  // text before it.
  say("");
  say("Against the confirming floor (the targets' CPU and rate, with the receiving floor):");
  say("");
  contenderTable(figures.runs, kConfirmingFloor);
  say("");
  say("Against the receiving floor:");
  say("");
  contenderTable(figures.runs, kReceivingFloor);
  say("");
  say("Against the floor:");
  say("");
  contenderTable(figures.runs, kFloor);
  say("");
  agentSyscallTable(figures.runs);
  say("");
  peerTable(figures.runs);
  say("");
  // Kept until the end, because the agent's own table comes between the verdicts and the closing
  // sentence.
  const bool all_met = verdictTable(options, figures);
  say("");
  agentTable(options, figures);
  say("");
  say(all_met ? "All targets met." : "Some targets are not met (see above).");
  // A missed target changes only the closing sentence, not the exit status, so a script has to
  // read the text to learn of it.
  return 0;
}
