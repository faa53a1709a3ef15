// ostrevan-instructions: user-space instructions per network job, counted by valgrind's
// callgrind, which needs no hardware counters and gives the same figure on a busy machine as on
// a quiet one. For each payload size the agent runs twice under callgrind, once with a few jobs
// and once with many, against the benchmark relay and printer; the difference of the two counts
// over the difference of the jobs leaves start-up, the link's opening and the exit out.
#include "bench_agent.hpp"
#include "bench_child.hpp"
#include "bench_figures.hpp"
#include "bench_phases.hpp"
#include "bench_printer.hpp"
#include "bench_relay.hpp"
#include "callgrind_profile.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr const char* kValgrind = "/usr/bin/valgrind";

struct InstructionOptions {
  std::size_t few_jobs = 200;
  std::size_t many_jobs = 1200;
  std::size_t top = 12; // functions listed for the largest size
  std::string agent = OSTREVAN_BENCH_AGENT;
  std::string keep_dir; // where callgrind's files stay for callgrind_annotate; empty: nowhere
};

void say(const std::string& line) {
  std::cout << line << std::endl;
}

// One run of the agent under callgrind with `jobs` network jobs of `size` bytes, each sent once
// the one before has reached the printer and the agent sleeps again, so that every run takes the
// same road through the agent (a job never finds the next one already read ahead: the agent
// waits for the printer to end the connection, which comes after the printer has the bytes).
std::optional<CallgrindProfile> countRun(const InstructionOptions& options, const Scratch& scratch,
                                         BenchPrinter& printer, std::size_t size, std::size_t jobs,
                                         std::string& error) {
  BenchRelay relay;
  if (!relay.ok()) {
    error = "relay: " + relay.error();
    return std::nullopt;
  }
  const std::string tag = "instr-" + std::to_string(size) + "-" + std::to_string(jobs);
  const std::string out_file =
      (options.keep_dir.empty() ? scratch.dir : options.keep_dir) + "/" + tag + ".callgrind";
  AgentSetup setup{relay.port(), false, true, {}, {}};
  setup.launcher = {kValgrind, "--tool=callgrind", "--callgrind-out-file=" + out_file};
  std::uint16_t panel_port = 0;
  const pid_t pid = startAgent(options.agent, -1, scratch.dir, setup, panel_port, tag);
  // The agent starts slowly under valgrind: it translates every library it touches.
  BenchRelay::Accepted accepted = relay.accept(120s);
  if (!accepted.link) {
    error = "the agent did not open its link: " + accepted.error + "\n" +
            tailOf(scratch.dir + "/" + tag + ".out", 10);
    stopChild(pid, SIGKILL, 5s);
    return std::nullopt;
  }
  RelayLink& link = *accepted.link;
  const std::string socket = printer.socket();
  const Contender contender{
      "agent", [socket](const std::string& job) { return textFrame(printJobMessage(socket, job)); },
      [&link](const std::string& wire) { return link.sendRaw(wire); }, Subject{pid, -1}};
  const PhaseFigures phase = measureLatency(contender, printer, size, jobs, true);
  link.closeNormally();
  accepted.link.reset();
  // callgrind writes its counts when the agent exits; SIGINT ends the agent in order.
  stopChild(pid, SIGINT, 120s);
  if (!phase.ok) {
    error = phase.error;
    return std::nullopt;
  }
  std::ifstream file(out_file);
  std::stringstream text;
  text << file.rdbuf();
  auto profile = parseCallgrind(text.str());
  if (!profile) {
    error = "no callgrind counts in " + out_file;
  }
  return profile;
}

struct SizeCount {
  std::size_t size = 0;
  double per_job = 0;
  std::array<double, 5> by_group{}; // indexed by CostGroup
  std::vector<std::pair<std::string, double>> top;
};

// 173037 as "173 037", as the tables of RESULTS.md write numbers.
std::string thousands(double value) {
  const auto whole = std::llround(value);
  const std::string digits = std::to_string(whole < 0 ? -whole : whole);
  std::string out = whole < 0 ? "-" : "";
  for (std::size_t k = 0; k < digits.size(); ++k) {
    if (k != 0 && (digits.size() - k) % 3 == 0) {
      out += ' ';
    }
    out += digits[k];
  }
  return out;
}

std::string share(double part, double whole) {
  const long percent = whole > 0 ? std::lround(100.0 * part / whole) : 0;
  return thousands(part) + " (" + std::to_string(percent) + " %)";
}

SizeCount perJob(std::size_t size, const CallgrindProfile& few, const CallgrindProfile& many,
                 std::size_t jobs) {
  SizeCount count;
  count.size = size;
  const auto divisor = static_cast<double>(jobs);
  count.per_job = static_cast<double>(many.total - few.total) / divisor;
  std::map<std::string, double> by_function;
  std::map<std::string, std::string> object_of = few.object_of;
  object_of.insert(many.object_of.begin(), many.object_of.end());
  for (const auto& [name, cost] : many.by_self) {
    by_function[name] += static_cast<double>(cost) / divisor;
  }
  for (const auto& [name, cost] : few.by_self) {
    by_function[name] -= static_cast<double>(cost) / divisor;
  }
  for (const auto& [name, cost] : by_function) {
    count.by_group[static_cast<std::size_t>(costGroupOf(name, object_of[name]))] += cost;
    // An address alone says little: name its library with it.
    const std::string& object = object_of[name];
    const bool unnamed = name.starts_with("0x");
    count.top.emplace_back(unnamed ? name + " in " + object.substr(object.rfind('/') + 1) : name,
                           cost);
  }
  std::sort(count.top.begin(), count.top.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  return count;
}

std::optional<std::size_t> wholeNumber(const char* text) {
  std::size_t value = 0;
  const char* end = text + std::strlen(text);
  const auto [stop, error] = std::from_chars(text, end, value);
  if (error != std::errc() || stop != end || stop == text) {
    return std::nullopt;
  }
  return value;
}

constexpr const char* kUsage =
    "usage: ostrevan-instructions [--few N] [--many N] [--top N] [--agent PATH] [--keep DIR]\n"
    "  --few N       jobs of the shorter run at each size (200)\n"
    "  --many N      jobs of the longer run at each size (1200)\n"
    "  --top N       functions listed by their instructions per job at the largest size (12)\n"
    "  --agent PATH  the agent to measure\n"
    "  --keep DIR    leave callgrind's files in DIR (an existing folder), for callgrind_annotate";

bool parseOptions(int argc, char** argv, InstructionOptions& options) {
  for (int k = 1; k < argc; ++k) {
    const std::string arg = argv[k];
    if (arg == "--agent" && k + 1 < argc) {
      options.agent = argv[++k];
      continue;
    }
    if (arg == "--keep" && k + 1 < argc) {
      options.keep_dir = argv[++k];
      continue;
    }
    std::size_t* into = arg == "--few"    ? &options.few_jobs
                        : arg == "--many" ? &options.many_jobs
                        : arg == "--top"  ? &options.top
                                          : nullptr;
    const auto value = k + 1 < argc ? wholeNumber(argv[k + 1]) : std::nullopt;
    if (into == nullptr || !value) {
      if (arg != "--help" && arg != "-h") {
        say("ostrevan-instructions: " +
            (into == nullptr ? "unknown option " + arg : arg + " needs a whole number"));
      }
      say(kUsage);
      return false;
    }
    *into = *value;
    ++k;
  }
  if (options.many_jobs <= options.few_jobs) {
    say("ostrevan-instructions: --many must be more than --few");
    return false;
  }
  return true;
}

} // namespace

int main(int argc, char** argv) {
  InstructionOptions options;
  if (!parseOptions(argc, argv, options)) {
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  if (::access(kValgrind, X_OK) != 0) {
    say("valgrind is not installed (scripts/install-deps.sh bench installs it)");
    return 1;
  }
  if (::access(options.agent.c_str(), X_OK) != 0) {
    say("The agent is not built: " + options.agent);
    return 1;
  }
  Scratch scratch;
  BenchPrinter printer;
  if (scratch.dir.empty() || !printer.ok()) {
    say("Cannot set up the benchmark printer and its scratch directory");
    return 1;
  }

  std::vector<SizeCount> counts;
  for (const std::size_t size : kSizes) {
    std::array<std::optional<CallgrindProfile>, 2> runs;
    const std::array<std::size_t, 2> jobs{options.few_jobs, options.many_jobs};
    for (std::size_t k = 0; k < 2; ++k) {
      say("Counting " + std::to_string(jobs[k]) + " jobs of " + std::to_string(size) +
          " B under callgrind...");
      std::string error;
      runs[k] = countRun(options, scratch, printer, size, jobs[k], error);
      if (!runs[k]) {
        say("  " + error);
        return 1;
      }
    }
    counts.push_back(perJob(size, *runs[0], *runs[1], options.many_jobs - options.few_jobs));
  }

  say("");
  say("User-space instructions per network job (callgrind; (" + std::to_string(options.many_jobs) +
      " jobs - " + std::to_string(options.few_jobs) + " jobs) / " +
      std::to_string(options.many_jobs - options.few_jobs) + "):");
  say("");
  say("| payload | instructions per job | memcpy/memmove | memset | Boost.JSON | Base64 | rest |");
  say("|---:|---:|---:|---:|---:|---:|---:|");
  for (const SizeCount& count : counts) {
    const auto group = [&count](CostGroup g) {
      return count.by_group[static_cast<std::size_t>(g)];
    };
    say("| " + std::to_string(count.size) + " B | " + thousands(count.per_job) + " | " +
        share(group(CostGroup::memcpy), count.per_job) + " | " +
        share(group(CostGroup::memset), count.per_job) + " | " +
        share(group(CostGroup::json), count.per_job) + " | " +
        share(group(CostGroup::base64), count.per_job) + " | " +
        share(group(CostGroup::other), count.per_job) + " |");
  }
  const SizeCount& largest = counts.back();
  say("");
  say("Functions by their own instructions per job, " + std::to_string(largest.size) + " B:");
  say("");
  say("| function | instructions per job |");
  say("|---|---:|");
  for (std::size_t k = 0; k < largest.top.size() && k < options.top; ++k) {
    std::string name = largest.top[k].first;
    if (name.size() > 100) {
      name = name.substr(0, 97) + "...";
    }
    say("| `" + name + "` | " + thousands(largest.top[k].second) + " |");
  }
  return 0;
}
