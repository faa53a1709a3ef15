// ostrevan-bench: drives the agent, a bare-TCP floor and minimal Python and Node.js relay clients
// over loopback in one run, and prints rates, latencies, memory, start-up time and binary size
// as a Markdown table. Every process it starts is stopped before it exits.
#include "bench_child.hpp"
#include "bench_phases.hpp"
#include "bench_relay.hpp"
#include "bench_stats.hpp"
#include "support/test_ca.hpp"

#include <arpa/inet.h>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <sstream>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

void say(const std::string& line) {
  std::cout << line << std::endl;
}

struct Options {
  int runs = 5;
  std::size_t rate_jobs = 3000;
  std::size_t latency_jobs = 1000;
  std::size_t warmup_jobs = 300;
  std::size_t memory_jobs = 100000;
  std::string agent = OSTREVAN_BENCH_AGENT;
  std::string source_dir = OSTREVAN_SOURCE_DIR;
};

const std::size_t kSizes[] = {100, 4096, 24000};

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::uint16_t freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The floor: the same bytes on a fresh connection per job, no WebSocket, JSON or Base64.
bool bareTcpJob(std::uint16_t port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  for (std::size_t at = 0; ok && at < bytes.size();) {
    const ssize_t sent = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    ok = sent > 0;
    at += ok ? static_cast<std::size_t>(sent) : 0;
  }
  if (fd >= 0) {
    ok = ::close(fd) == 0 && ok;
  }
  return ok;
}

// True once the panel answers an HTTP request with a status line.
bool panelAnswers(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool answered = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    char head[16] = {};
    answered = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(request.size()) &&
               ::recv(fd, head, 8, MSG_WAITALL) == 8 && std::string(head, 7) == "HTTP/1.";
  }
  ::close(fd);
  return answered;
}

struct Scratch {
  std::string dir;
  Scratch() {
    char pattern[] = "/tmp/ostrevan-bench-XXXXXX";
    dir = ::mkdtemp(pattern) != nullptr ? pattern : "/tmp";
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

struct AgentSetup {
  std::uint16_t relay_port = 0;
  bool secure = false;
  bool with_account = true;
  std::string cert_file; // SSL_CERT_FILE for the agent, when set
};

// Writes the agent's conf.json and starts it; the panel port is returned through `panel_port`.
pid_t startAgent(const Options& options, const Scratch& scratch, const AgentSetup& setup,
                 std::uint16_t& panel_port, const std::string& tag) {
  panel_port = freeLoopbackPort();
  const std::string conf = scratch.dir + "/" + tag + ".json";
  std::ofstream(conf) << R"({"Server":{"Host":"127.0.0.1","Port":")" << setup.relay_port
                      << R"(","Secure":")" << (setup.secure ? "yes" : "no") << R"("},"Account":")"
                      << (setup.with_account ? "bench" : "")
                      << R"(","Id":"1","ControlPanel":{"Host":"127.0.0.1","Port":")" << panel_port
                      << R"("},"Auth":{"User":"bench","API_key":"bench-key"},"Lang":"en"})";
  ChildSpec child{{options.agent, "-c", conf}, scratch.dir, scratch.dir + "/" + tag + ".out", {}};
  if (!setup.cert_file.empty()) {
    child.extra_env.push_back("SSL_CERT_FILE=" + setup.cert_file);
  }
  return startChild(child);
}

// --- Rates and latencies ----------------------------------------------------------------------

using SizeFigures = std::map<std::size_t, PhaseFigures>; // rate figures merged with latency

struct RunFigures {
  std::map<std::string, SizeFigures> by_contender;
};

// One contender through every payload size: warm-up, rate, latency.
SizeFigures measureContender(const Options& options, const Contender& contender,
                             BenchPrinter& printer) {
  SizeFigures figures;
  for (const std::size_t size : kSizes) {
    const PhaseFigures warm = measureRate(contender, printer, size, options.warmup_jobs, 60s);
    PhaseFigures rate =
        warm.ok ? measureRate(contender, printer, size, options.rate_jobs, 120s) : warm;
    if (rate.ok) {
      const PhaseFigures latency = measureLatency(contender, printer, size, options.latency_jobs);
      rate.ok = latency.ok;
      rate.error = latency.error;
      rate.p50_us = latency.p50_us;
      rate.p99_us = latency.p99_us;
    }
    if (!rate.ok) {
      say("  " + contender.name + " " + std::to_string(size) + " B: " + rate.error);
    }
    figures[size] = rate;
  }
  return figures;
}

struct Peer {
  std::string name;
  std::vector<std::string> argv; // the relay's URL is appended
  std::string missing;           // why it cannot run here, empty when it can
};

std::vector<Peer> peers(const Options& options) {
  std::vector<Peer> list;
  Peer agent{"agent", {options.agent, "(conf)"}, {}};
  if (::access(options.agent.c_str(), X_OK) != 0) {
    agent.missing = options.agent + " is not built";
  }
  list.push_back(agent);
  Peer python{"python", {"/usr/bin/python3", options.source_dir + "/bench/python/peer.py"}, {}};
  if (std::system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") != 0) {
    python.missing = "python3-websockets is not installed";
  }
  list.push_back(python);
  Peer node{"node", {"/usr/bin/node", options.source_dir + "/bench/node/peer.js"}, {}};
  if (!fs::exists(options.source_dir + "/bench/node/node_modules/ws")) {
    node.missing = "bench/node/node_modules is not installed (npm ci in bench/node)";
  }
  list.push_back(node);
  return list;
}

RunFigures measureRun(const Options& options, const Scratch& scratch, BenchPrinter& printer,
                      int run) {
  RunFigures figures;
  const std::uint16_t printer_port = printer.port();
  const Contender floor{
      "floor", [](const std::string& job) { return job; },
      [printer_port](const std::string& wire) { return bareTcpJob(printer_port, wire); }};
  figures.by_contender["floor"] = measureContender(options, floor, printer);

  for (const Peer& peer : peers(options)) {
    if (!peer.missing.empty()) {
      continue;
    }
    BenchRelay relay;
    if (!relay.ok()) {
      say("  relay: " + relay.error());
      continue;
    }
    const std::string tag = peer.name + "-" + std::to_string(run);
    pid_t pid = -1;
    if (peer.name == "agent") {
      std::uint16_t panel_port = 0;
      pid =
          startAgent(options, scratch, AgentSetup{relay.port(), false, true, {}}, panel_port, tag);
    } else {
      ChildSpec child{peer.argv, scratch.dir, scratch.dir + "/" + tag + ".out", {}};
      child.argv.push_back("ws://127.0.0.1:" + std::to_string(relay.port()) + "/ws/");
      pid = startChild(child);
    }
    BenchRelay::Accepted accepted = relay.accept(15s);
    if (!accepted.link) {
      say("  " + peer.name + ": " + accepted.error);
      say(tailOf(scratch.dir + "/" + tag + ".out", 10));
      stopChild(pid, SIGKILL, 5s);
      continue;
    }
    RelayLink& link = *accepted.link;
    const std::string socket = printer.socket();
    const Contender contender{
        peer.name,
        [socket](const std::string& job) { return textFrame(printJobMessage(socket, job)); },
        [&link](const std::string& wire) { return link.sendRaw(wire); }, pid};
    figures.by_contender[peer.name] = measureContender(options, contender, printer);
    // The relay closes with 1000: the agent's link ends, the peers exit on their own.
    link.closeNormally();
    accepted.link.reset();
    if (!waitChild(pid, peer.name == "agent" ? 0ms : 5s)) {
      stopChild(pid, peer.name == "agent" ? SIGINT : SIGTERM, 10s);
    }
  }
  return figures;
}

// --- Memory, descriptors, start-up, size ------------------------------------------------------

struct MemoryFigures {
  std::vector<double> startup_ms;
  long idle_no_link_kib = -1;
  int idle_no_link_fds = -1;
  long ws_link_kib = -1;
  long wss_link_kib = -1;
  long wss_link_anon_kib = -1; // RssAnon: the agent's own heap and stacks
  long wss_link_file_kib = -1; // RssFile: pages of the binary and the shared libraries
  int wss_link_fds = -1;
  long wss_system_store_kib = -1;
  long after_1k_kib = -1;
  int after_1k_fds = -1;
  long after_all_kib = -1;
  int after_all_fds = -1;
  long peak_kib = -1;
  double wss_jobs_per_second = 0;
  double wss_cpu_us_per_job = -1;
  std::string error;
};

long statusKiB(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) {
      return std::stol(line.substr(key.size()));
    }
  }
  return -1;
}

// Sends `count` jobs of the three sizes in turn without waiting, then waits for all of them.
bool pushJobs(RelayLink& link, BenchPrinter& printer, std::size_t count, std::size_t first) {
  const std::string socket = printer.socket();
  printer.clear();
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t size = kSizes[(first + k) % 3];
    if (!link.sendRaw(textFrame(printJobMessage(socket, jobBytes(size, first + k))))) {
      return false;
    }
  }
  return printer.waitFor(count, 600s);
}

MemoryFigures measureMemory(const Options& options, const Scratch& scratch, BenchPrinter& printer,
                            const TestCa& ca) {
  MemoryFigures figures;

  // Start-up to the panel's first answer, and the idle agent without a link (empty account).
  for (int run = 0; run < options.runs; ++run) {
    std::uint16_t panel_port = 0;
    const auto started = Clock::now();
    const pid_t pid = startAgent(options, scratch, AgentSetup{freeLoopbackPort(), false, false, {}},
                                 panel_port, "startup-" + std::to_string(run));
    bool answered = false;
    while (!answered && Clock::now() - started < 10s) {
      answered = panelAnswers(panel_port);
      if (!answered) {
        std::this_thread::sleep_for(200us);
      }
    }
    if (answered) {
      figures.startup_ms.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    }
    if (run == 0 && answered) {
      std::this_thread::sleep_for(1s);
      figures.idle_no_link_kib = residentKiB(pid);
      figures.idle_no_link_fds = openDescriptors(pid);
    }
    stopChild(pid, SIGINT, 10s);
  }

  // The agent with a live link, idle: over ws://, over wss:// trusting only the test CA, and over
  // wss:// with the system's whole trust store as a real installation loads it.
  const std::string system_store = scratch.dir + "/system-and-test-ca.pem";
  {
    std::ofstream bundle(system_store);
    bundle << std::ifstream("/etc/ssl/certs/ca-certificates.crt").rdbuf();
    bundle << std::ifstream(ca.ca_file).rdbuf();
  }
  struct IdleCase {
    bool secure;
    std::string cert_file;
    long* kib;
  };
  const IdleCase idle_cases[] = {{false, {}, &figures.ws_link_kib},
                                 {true, system_store, &figures.wss_system_store_kib}};
  for (const IdleCase& idle : idle_cases) {
    BenchRelay relay = idle.secure ? BenchRelay(ca.cert_file, ca.key_file) : BenchRelay();
    std::uint16_t panel_port = 0;
    const pid_t pid =
        startAgent(options, scratch, AgentSetup{relay.port(), idle.secure, true, idle.cert_file},
                   panel_port, idle.secure ? "idle-wss-store" : "idle-ws");
    BenchRelay::Accepted accepted = relay.accept(15s);
    if (accepted.link) {
      std::this_thread::sleep_for(1s);
      *idle.kib = residentKiB(pid);
      accepted.link->closeNormally();
    }
    stopChild(pid, SIGINT, 10s);
  }

  // The long run over wss://: idle, after 1 000 jobs, after all of them.
  BenchRelay relay(ca.cert_file, ca.key_file);
  if (!relay.ok()) {
    figures.error = relay.error();
    return figures;
  }
  std::uint16_t panel_port = 0;
  const pid_t pid = startAgent(options, scratch, AgentSetup{relay.port(), true, true, ca.ca_file},
                               panel_port, "memory");
  BenchRelay::Accepted accepted = relay.accept(15s);
  if (!accepted.link) {
    figures.error = "the agent did not open its wss:// link: " + accepted.error + "\n" +
                    tailOf(scratch.dir + "/memory.out", 10);
    stopChild(pid, SIGKILL, 5s);
    return figures;
  }
  std::this_thread::sleep_for(1s);
  figures.wss_link_kib = residentKiB(pid);
  figures.wss_link_anon_kib = statusKiB(pid, "RssAnon:");
  figures.wss_link_file_kib = statusKiB(pid, "RssFile:");
  figures.wss_link_fds = openDescriptors(pid);
  const std::size_t warm = std::min<std::size_t>(1000, options.memory_jobs);
  if (!pushJobs(*accepted.link, printer, warm, 0)) {
    figures.error = "the first jobs over wss:// did not all arrive";
  } else {
    std::this_thread::sleep_for(500ms);
    figures.after_1k_kib = residentKiB(pid);
    figures.after_1k_fds = openDescriptors(pid);
    const auto started = Clock::now();
    const double cpu_before = cpuSeconds(pid);
    if (!pushJobs(*accepted.link, printer, options.memory_jobs - warm, warm)) {
      figures.error = "the jobs over wss:// did not all arrive";
    } else {
      const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
      figures.wss_jobs_per_second = static_cast<double>(options.memory_jobs - warm) / seconds;
      figures.wss_cpu_us_per_job =
          (cpuSeconds(pid) - cpu_before) * 1e6 / static_cast<double>(options.memory_jobs - warm);
      std::this_thread::sleep_for(500ms);
      figures.after_all_kib = residentKiB(pid);
      figures.after_all_fds = openDescriptors(pid);
      figures.peak_kib = statusKiB(pid, "VmHWM:");
    }
  }
  accepted.link->closeNormally();
  accepted.link.reset();
  stopChild(pid, SIGINT, 10s);
  printer.clear();
  return figures;
}

long strippedSize(const Options& options, const Scratch& scratch) {
  const std::string copy = scratch.dir + "/ostrevan.stripped";
  const pid_t pid = startChild(ChildSpec{
      {"/usr/bin/strip", "-o", copy, options.agent}, scratch.dir, scratch.dir + "/strip.out", {}});
  waitChild(pid, 30s);
  std::error_code ec;
  const auto size = fs::file_size(copy, ec);
  return ec ? -1 : static_cast<long>(size);
}

// --- The report -------------------------------------------------------------------------------

std::string machineLine() {
  std::string cpu = "unknown CPU";
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("model name", 0) == 0) {
      cpu = line.substr(line.find(':') + 2);
      break;
    }
  }
  utsname names{};
  ::uname(&names);
  char date[32];
  const std::time_t now = std::time(nullptr);
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", std::localtime(&now));
  return std::string("Machine: ") + std::to_string(std::thread::hardware_concurrency()) +
         " CPUs (nproc), " + cpu + ", Linux " + names.release + ", g++ " + __VERSION__ + "; " +
         date;
}

std::string mib(long kib) {
  return kib < 0 ? "n/a" : fixed(static_cast<double>(kib) / 1024.0, 2) + " MiB";
}

std::string verdict(bool met) {
  return met ? "met" : "NOT met";
}

int report(const Options& options, const std::vector<RunFigures>& runs, const MemoryFigures& memory,
           long stripped_bytes) {
  say("");
  say(machineLine());
  say("Runs: " + std::to_string(runs.size()) +
      "; per payload size and run: " + std::to_string(options.rate_jobs) +
      " jobs back to back (rate), then " + std::to_string(options.latency_jobs) +
      " jobs one at a time (latency, relay send to the printer's last byte). Medians of the "
      "runs; ratios are to the floor of the same run.");
  say("");
  say("| contender | payload | jobs/s | x floor | p50 µs | x floor | p99 µs | x floor | CPU "
      "µs/job |");
  say("|---|---:|---:|---:|---:|---:|---:|---:|---:|");

  // Per contender and size: medians of the figures and of the per-run ratios to the floor.
  struct Medians {
    double rate = 0, rate_x = 0, p50 = 0, p50_x = 0, p99 = 0, p99_x = 0, cpu = -1;
    bool ok = false;
  };
  std::map<std::string, std::map<std::size_t, Medians>> table;
  for (const char* name : {"floor", "agent", "node", "python"}) {
    for (const std::size_t size : kSizes) {
      std::vector<double> rate, rate_x, p50, p50_x, p99, p99_x, cpu;
      for (const RunFigures& run : runs) {
        const auto found = run.by_contender.find(name);
        if (found == run.by_contender.end() || !found->second.at(size).ok ||
            !run.by_contender.at("floor").at(size).ok) {
          continue;
        }
        const PhaseFigures& f = found->second.at(size);
        const PhaseFigures& base = run.by_contender.at("floor").at(size);
        rate.push_back(f.jobs_per_second);
        rate_x.push_back(f.jobs_per_second / base.jobs_per_second);
        p50.push_back(f.p50_us);
        p50_x.push_back(f.p50_us / base.p50_us);
        p99.push_back(f.p99_us);
        p99_x.push_back(f.p99_us / base.p99_us);
        if (f.cpu_us_per_job >= 0) {
          cpu.push_back(f.cpu_us_per_job);
        }
      }
      if (rate.empty()) {
        continue;
      }
      Medians m;
      m.rate = median(rate);
      m.rate_x = median(rate_x);
      m.p50 = median(p50);
      m.p50_x = median(p50_x);
      m.p99 = median(p99);
      m.p99_x = median(p99_x);
      m.cpu = cpu.empty() ? -1 : median(cpu);
      m.ok = true;
      table[name][size] = m;
      say("| " + std::string(name) + " | " + std::to_string(size) + " B | " + fixed(m.rate, 0) +
          " | " + fixed(m.rate_x, 2) + " | " + fixed(m.p50, 0) + " | " + fixed(m.p50_x, 2) + " | " +
          fixed(m.p99, 0) + " | " + fixed(m.p99_x, 2) + " | " +
          (m.cpu < 0 ? std::string("n/a") : fixed(m.cpu, 0)) + " |");
    }
  }

  // Agent against the peers, per run and size.
  const auto peerRatio = [&](const std::string& peer, std::size_t size) -> std::optional<double> {
    std::vector<double> ratios;
    for (const RunFigures& run : runs) {
      const auto agent = run.by_contender.find("agent");
      const auto other = run.by_contender.find(peer);
      if (agent == run.by_contender.end() || other == run.by_contender.end() ||
          !agent->second.at(size).ok || !other->second.at(size).ok) {
        continue;
      }
      ratios.push_back(agent->second.at(size).jobs_per_second /
                       other->second.at(size).jobs_per_second);
    }
    if (ratios.empty()) {
      return std::nullopt;
    }
    return median(ratios);
  };

  say("");
  say("| target | payload | measured | verdict |");
  say("|---|---:|---:|---|");
  bool all_met = true;
  const auto target = [&](const std::string& what, const std::string& payload,
                          const std::string& measured, bool met) {
    all_met = all_met && met;
    say("| " + what + " | " + payload + " | " + measured + " | " + verdict(met) + " |");
  };
  for (const std::size_t size : kSizes) {
    const std::string payload = std::to_string(size) + " B";
    if (!table["agent"][size].ok) {
      target("agent measured", payload, "failed", false);
      continue;
    }
    const Medians& a = table["agent"][size];
    target("rate >= 0.8x floor", payload, fixed(a.rate_x, 2) + "x", a.rate_x >= 0.8);
    target("p50 <= 1.25x floor", payload, fixed(a.p50_x, 2) + "x", a.p50_x <= 1.25);
    if (const auto python = peerRatio("python", size)) {
      target("rate >= 5x Python peer", payload, fixed(*python, 2) + "x", *python >= 5);
    }
    if (const auto node = peerRatio("node", size)) {
      target("rate >= 2x Node peer", payload, fixed(*node, 2) + "x", *node >= 2);
    }
  }
  // 6 MB read as 6 000 000 bytes, the stricter reading.
  const bool small = memory.wss_link_kib > 0 && memory.wss_link_kib * 1024 <= 6'000'000;
  target("VmRSS <= 6 MB, live wss:// link", "", mib(memory.wss_link_kib), small);
  if (memory.after_1k_kib > 0 && memory.after_all_kib > 0) {
    const double change = 100.0 * static_cast<double>(memory.after_all_kib - memory.after_1k_kib) /
                          static_cast<double>(memory.after_1k_kib);
    target("VmRSS flat (+-5 %) over " + std::to_string(options.memory_jobs) + " jobs", "",
           fixed(change, 1) + " % (after 1 000 jobs to after all)", std::abs(change) <= 5.0);
    // The first network job opens the link thread's printer io_context (epoll, eventfd and
    // timerfd), which is kept: growth counts from there on.
    target("no descriptor growth over the jobs", "",
           std::to_string(memory.wss_link_fds) + " idle, " + std::to_string(memory.after_1k_fds) +
               " after 1 000, " + std::to_string(memory.after_all_fds) + " after all",
           memory.after_all_fds <= memory.after_1k_fds);
  } else {
    target("long wss:// run", "", "failed: " + memory.error, false);
  }

  say("");
  say("| agent figure | value |");
  say("|---|---:|");
  say("| start to the panel's first answer (median of " + std::to_string(memory.startup_ms.size()) +
      ") | " + fixed(median(memory.startup_ms), 1) + " ms |");
  say("| VmRSS idle, no link (empty account) | " + mib(memory.idle_no_link_kib) + " |");
  say("| open descriptors idle, no link | " + std::to_string(memory.idle_no_link_fds) + " |");
  say("| VmRSS idle, live ws:// link | " + mib(memory.ws_link_kib) + " |");
  say("| VmRSS idle, live wss:// link (SSL_CERT_FILE = test CA only) | " +
      mib(memory.wss_link_kib) + " |");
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
      fixed(memory.wss_cpu_us_per_job, 0) + " µs |");
  say("| stripped binary | " +
      (stripped_bytes < 0
           ? std::string("n/a")
           : std::to_string(stripped_bytes) + " bytes (" +
                 fixed(static_cast<double>(stripped_bytes) / 1048576.0, 2) + " MiB)") +
      " |");
  say("");
  say(all_met ? "All targets met." : "Some targets are not met (see above).");
  return 0;
}

bool parseOptions(int argc, char** argv, Options& options) {
  for (int k = 1; k < argc; ++k) {
    const std::string arg = argv[k];
    const bool has_value = k + 1 < argc;
    const auto number = [&](std::size_t& into) {
      into = static_cast<std::size_t>(std::stoul(argv[++k]));
    };
    if (arg == "--runs" && has_value) {
      options.runs = std::max(1, std::stoi(argv[++k]));
    } else if (arg == "--jobs" && has_value) {
      number(options.rate_jobs);
    } else if (arg == "--latency-jobs" && has_value) {
      number(options.latency_jobs);
    } else if (arg == "--warmup-jobs" && has_value) {
      number(options.warmup_jobs);
    } else if (arg == "--memory-jobs" && has_value) {
      number(options.memory_jobs);
    } else if (arg == "--agent" && has_value) {
      options.agent = argv[++k];
    } else {
      say("usage: ostrevan-bench [--runs N] [--jobs N] [--latency-jobs N] [--warmup-jobs N] "
          "[--memory-jobs N] [--agent PATH]");
      return false;
    }
  }
  options.rate_jobs = std::max<std::size_t>(options.rate_jobs, 1);
  options.latency_jobs = std::max<std::size_t>(options.latency_jobs, 1);
  options.warmup_jobs = std::max<std::size_t>(options.warmup_jobs, 1);
  options.memory_jobs = std::max<std::size_t>(options.memory_jobs, 1000);
  return true;
}

} // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, options)) {
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  for (const Peer& peer : peers(options)) {
    if (!peer.missing.empty()) {
      say("Skipping " + peer.name + ": " + peer.missing);
    }
  }
  if (::access(options.agent.c_str(), X_OK) != 0) {
    say("The agent is not built: " + options.agent);
    return 1;
  }
  const TestCa& ca = TestCa::shared();
  if (!ca.ok()) {
    say(ca.error);
    return 1;
  }
  Scratch scratch;
  BenchPrinter printer;
  if (!printer.ok()) {
    say("The benchmark printer cannot listen on 127.0.0.1");
    return 1;
  }

  std::vector<RunFigures> runs;
  for (int run = 0; run < options.runs; ++run) {
    say("Run " + std::to_string(run + 1) + " of " + std::to_string(options.runs) + "...");
    runs.push_back(measureRun(options, scratch, printer, run));
  }
  say("Memory, descriptors and start-up (" + std::to_string(options.memory_jobs) +
      " jobs over wss://)...");
  const MemoryFigures memory = measureMemory(options, scratch, printer, ca);
  if (!memory.error.empty()) {
    say("  " + memory.error);
  }
  const long stripped = strippedSize(options, scratch);
  const int status = report(options, runs, memory, stripped);
  std::error_code ignored;
  fs::remove_all(ca.dir, ignored);
  return status;
}
