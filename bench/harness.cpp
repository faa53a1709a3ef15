// ostrevan-bench: drives the agent, two floors (a bare-TCP one, and one that also receives the
// relay's frames) and minimal Python and Node.js relay clients over loopback in one run: rates,
// latencies, CPU time, context switches and system calls per job, threads, memory, start-up time
// and binary size, printed by bench_report as Markdown tables. Every process it starts is stopped
// before it exits.
#include "bench_agent.hpp"
#include "bench_child.hpp"
#include "bench_figures.hpp"
#include "bench_floor.hpp"
#include "bench_phases.hpp"
#include "bench_receiving_floor.hpp"
#include "bench_relay.hpp"
#include "bench_report.hpp"
#include "bench_syscalls.hpp"
#include "support/test_ca.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <charconv>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <netinet/in.h>
#include <optional>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// std::endl flushes after each line, so progress shows while a long phase runs, even when the
// output goes to a file or a pipe.
void say(const std::string& line) {
  std::cout << line << std::endl;
}

// True once the panel answers an HTTP request with a status line.
bool panelAnswers(std::uint16_t port) {
  // Each call makes one attempt on a fresh socket. A refused connection, a short answer and a
  // timeout all give false, and measureMemory simply tries again.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool answered = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // Without a receive limit, a panel that accepts but stays silent would hold up the start-up
    // loop, which checks its own 10 s limit only between attempts.
    const timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::array<char, 8> head{};
    // MSG_WAITALL keeps recv going until all eight bytes are in, so a status line split over
    // packets still counts. The comparison stops before the minor version digit, and the status
    // code is not looked at: a 404 is an answer too.
    answered = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(request.size()) &&
               ::recv(fd, head.data(), head.size(), MSG_WAITALL) == 8 &&
               std::string_view(head.data(), 7) == "HTTP/1.";
  }
  ::close(fd);
  return answered;
}

// --- Rates and latencies ----------------------------------------------------------------------

// One contender through every payload size: warm-up, rate, latency.
SizeFigures measureContender(const Options& options, const Contender& contender,
                             BenchPrinter& printer) {
  // Each size gets an entry, failed or not, and a failure at one size does not keep the later
  // sizes from being tried.
  SizeFigures figures;
  for (const std::size_t size : kSizes) {
    const PhaseFigures warm = measureRate(contender, printer, size, options.warmup_jobs, 60s);
    // A failed warm-up takes the place of the rate figures, so its error is the one printed and
    // stored below.
    PhaseFigures rate =
        warm.ok ? measureRate(contender, printer, size, options.rate_jobs, 120s) : warm;
    // The latency phase runs only after a good rate phase. Its percentiles join the rate's
    // figures, and its outcome decides whether the whole size counts as ok.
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

// A contender that runs as a process of its own and takes its jobs over a relay link. A non-empty
// `missing` makes main print the reason once and measureRun pass over it silently.
struct Peer {
  std::string name;
  std::vector<std::string> argv; // the relay's URL is appended
  std::string missing;           // why it cannot run here, empty when it can
};

// The order of this list is the order of measurement. main and each measureRun build it anew, so
// the checks below run again every time.
std::vector<Peer> peers(const Options& options) {
  std::vector<Peer> list;
  // Only the name and `missing` of this entry are used: measureRun starts the agent through
  // startAgent, so "(conf)" never reaches a command line.
  Peer agent{"agent", {options.agent, "(conf)"}, {}};
  if (::access(options.agent.c_str(), X_OK) != 0) {
    agent.missing = options.agent + " is not built";
  }
  list.push_back(agent);
  Peer python{"python", {"/usr/bin/python3", options.source_dir + "/bench/python/peer.py"}, {}};
  // The exit status of a real import decides, which tests the module for the same interpreter that
  // will run peer.py.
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

// The strace pass: for each size, jobs one at a time, each to an idle contender, with
// `strace -c` attached to it after its timed phases so that the trace costs them nothing.
std::map<std::size_t, SyscallFigures> measureSyscalls(const Options& options,
                                                      const Scratch& scratch,
                                                      const Contender& contender,
                                                      BenchPrinter& printer) {
  std::map<std::size_t, SyscallFigures> figures;
  for (const std::size_t size : kSizes) {
    // Taking the reference creates the map entry at once, so a size that fails still leaves its
    // error in the figures.
    SyscallFigures& calls = figures[size];
    const std::string stem = scratch.dir + "/strace-" + contender.name + "-" + std::to_string(size);
    // A new trace for each size keeps the counts of the sizes apart, and the stem gives each its
    // own pair of files.
    SyscallTrace trace(contender.subject, stem + ".txt", stem + ".log");
    // If strace could not attach, no job is sent and the default figures stand in.
    const PhaseFigures jobs =
        trace.ok() ? measureLatency(contender, printer, size, options.syscall_jobs, true)
                   : PhaseFigures{};
    // The trace has to end after the last job and before the counts are read; finish() is also
    // reached when the jobs failed, so strace does not stay attached into the next size.
    const auto counts = trace.finish();
    if (!counts || !jobs.ok) {
      calls.error = !trace.ok() ? trace.error() : jobs.error;
      say("  " + contender.name + " " + std::to_string(size) + " B, system calls: " + calls.error);
      continue;
    }
    for (const auto& [name, count] : *counts) {
      // 6000 calls of one kind over 2000 jobs make 3 per job. The divisor is not zero, since
      // measureRun asks for this pass only when syscall_jobs is above 0.
      const double per_job = static_cast<double>(count) / static_cast<double>(options.syscall_jobs);
      calls.per_job[name] = per_job;
      calls.total_per_job += per_job;
    }
    calls.ok = true;
  }
  return figures;
}

// The receiving floor, or the confirming floor, through every size: its link to a relay of its own,
// then the phases. What is prepared for a job is the relay's frame followed by the job's bytes: a
// send puts the bytes in the floor's ring, then the frame on the link, so that the bytes are there
// when the frame is.
void measureReceivingFloor(const Options& options, const Scratch& scratch, BenchPrinter& printer,
                           bool traced, ReceivingFloorWorker::Delivery delivery,
                           RunFigures& figures) {
  const std::string name =
      delivery == ReceivingFloorWorker::Delivery::confirmed ? kConfirmingFloor : kReceivingFloor;
  BenchRelay relay;
  if (!relay.ok()) {
    say("  relay: " + relay.error());
    return;
  }
  // The relay must exist first, because the worker is given its port to connect to. Being declared
  // before `accepted`, the worker is destroyed after the link and before the relay.
  ReceivingFloorWorker worker(relay.port(), printer.port(), options.cpus.contender, delivery);
  BenchRelay::Accepted accepted = relay.accept(15s);
  // Both ends have to be ready: the relay's side gives the accepted link, then the worker confirms
  // its own. Either one's error ends this floor without figures.
  const std::string error = accepted.link ? worker.waitUntilLinked(15s) : accepted.error;
  if (!error.empty()) {
    say("  " + name + ": " + error);
    return;
  }
  RelayLink& link = *accepted.link;
  const std::string socket = printer.socket();
  // The functions hold the worker and the link by reference, so this contender must not be used
  // after either is gone. The socket name is copied into the preparing function.
  const Contender floor{
      name,
      [socket](const std::string& job) { return textFrame(printJobMessage(socket, job)) + job; },
      [&worker, &link](const std::string& wire) {
        const std::string_view both(wire);
        // The frame comes first and its size marks where the job begins: with a frame of 300
        // bytes, bytes 0 to 299 go on the link and the rest to the ring.
        const std::size_t frame = frameSize(both);
        // If the worker refuses the bytes, && keeps the frame off the link, so no frame announces
        // a job that is not there.
        return worker.submit(both.substr(frame)) && link.sendRaw(both.substr(0, frame));
      },
      worker.subject()};
  figures.by_contender[name] = measureContender(options, floor, printer);
  if (traced) {
    figures.syscalls[name] = measureSyscalls(options, scratch, floor, printer);
  }
  link.closeNormally();
}

// Each contender delivers to a printer port of its own. The connections of the contenders before
// it wait out TIME_WAIT toward their port, and loopback lets a connect reuse such a port toward
// the same address and port only a second after its last use: with the ephemeral range taken
// toward one printer port, each connect searched the range, which measured the contenders
// before, not this one.
RunFigures measureRun(const Options& options, const Scratch& scratch, int run) {
  RunFigures figures;
  // Runs count from 0, so with five runs only run 4 is traced, and the system call figures come
  // from that one run.
  const bool traced = options.syscall_jobs > 0 && run + 1 == options.runs;
  {
    // This block ends the floor's worker and printer before the next contender starts, so they
    // take no CPU time from it.
    BenchPrinter printer;
    if (!printer.ok()) {
      say("  the printer cannot listen on 127.0.0.1");
      return figures;
    }
    FloorWorker floor_worker(printer.port(), options.cpus.contender);
    // The plain floor gets the job's bytes as they are, with no frame and no relay in between.
    const Contender floor{
        kFloor, [](const std::string& job) { return job; },
        [&floor_worker](const std::string& wire) { return floor_worker.submit(wire); },
        floor_worker.subject()};
    figures.by_contender[kFloor] = measureContender(options, floor, printer);
    if (traced) {
      figures.syscalls[kFloor] = measureSyscalls(options, scratch, floor, printer);
    }
  }
  for (const auto delivery :
       {ReceivingFloorWorker::Delivery::bare, ReceivingFloorWorker::Delivery::confirmed}) {
    BenchPrinter printer;
    if (!printer.ok()) {
      say("  the printer cannot listen on 127.0.0.1");
      continue;
    }
    measureReceivingFloor(options, scratch, printer, traced, delivery, figures);
  }

  for (const Peer& peer : peers(options)) {
    if (!peer.missing.empty()) {
      continue;
    }
    BenchPrinter printer;
    // From here on a failed set-up costs only this peer its figures for this run; the loop goes on
    // with the next.
    if (!printer.ok()) {
      say("  the printer cannot listen on 127.0.0.1");
      continue;
    }
    BenchRelay relay;
    if (!relay.ok()) {
      say("  relay: " + relay.error());
      continue;
    }
    // The run number in the tag, as in "python-0", keeps one run's output file from overwriting
    // another's. The failure message below reads the same file name back.
    const std::string tag = peer.name + "-" + std::to_string(run);
    const bool agent = peer.name == "agent";
    pid_t pid = -1;
    // The agent learns the relay's port through its set-up, while the other peers get the URL as
    // their last argument.
    if (agent) {
      std::uint16_t panel_port = 0;
      pid = startAgent(options.agent, options.cpus.contender, scratch.dir,
                       AgentSetup{relay.port(), false, true, {}, {}}, panel_port, tag);
    } else {
      ChildSpec child{
          peer.argv, scratch.dir, scratch.dir + "/" + tag + ".out", {}, options.cpus.contender};
      child.argv.push_back("ws://127.0.0.1:" + std::to_string(relay.port()) + "/ws/");
      pid = startChild(child);
    }
    // The relay is already listening when the child starts, so a fast child cannot come too early.
    // One that has not linked in 15 s is killed after the end of its output is shown.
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
        [&link](const std::string& wire) { return link.sendRaw(wire); }, Subject{pid, -1}};
    if (agent) {
      // The link is up once the authentication is confirmed; let the agent take that in.
      std::this_thread::sleep_for(200ms);
      figures.agent_threads_before_jobs = threadNames(pid);
    }
    figures.by_contender[peer.name] = measureContender(options, contender, printer);
    if (agent) {
      // Read before the strace pass, so that this list and the earlier one differ only by what the
      // timed phases brought about.
      figures.agent_threads_between_jobs = threadNames(pid);
    }
    if (traced) {
      figures.syscalls[peer.name] = measureSyscalls(options, scratch, contender, printer);
    }
    // The relay closes with 1000: the agent's link ends, the peers exit on their own.
    link.closeNormally();
    // This destroys the link, so neither `link` nor `contender` may be used below this point.
    accepted.link.reset();
    // The agent gets no time to leave by itself, because the end of a link does not end it: SIGINT
    // follows at once. The other peers have 5 s before SIGTERM.
    if (!waitChild(pid, agent ? 0ms : 5s)) {
      stopChild(pid, agent ? SIGINT : SIGTERM, 10s);
    }
  }
  return figures;
}

// --- Memory, descriptors, start-up, size ------------------------------------------------------

long statusKiB(pid_t pid, const std::string& key) {
  // The key must include its colon, as in "VmHWM:". For a line with "VmHWM:", some blanks and
  // "12345 kB", stol skips the blanks, stops at the unit and gives 12345. A process that is gone
  // or a key that is absent gives -1.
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
  // The waits below count arrivals from zero, so whatever the printer still holds from earlier
  // jobs has to go first.
  printer.clear();
  for (std::size_t k = 0; k < count; ++k) {
    // Keeps at most kJobWindow jobs under way. With a window of 8, job 8 is sent only once 1 job
    // has arrived, and job 9 once 2 have.
    if (k >= kJobWindow && !printer.waitFor(k - kJobWindow + 1, 60s)) {
      return false;
    }
    // `first` carries the numbering and the turn of sizes on from an earlier call: starting at
    // 1000, the first job takes kSizes[1], since 1000 % 3 is 1.
    const std::size_t size = kSizes[(first + k) % 3];
    if (!link.sendRaw(textFrame(printJobMessage(socket, jobBytes(size, first + k))))) {
      return false;
    }
  }
  return printer.waitFor(count, 600s);
}

// The cases run one after another, each with an agent of its own that is stopped before the next
// starts. A failure in the long run sets `error` but leaves the figures already taken in place.
MemoryFigures measureMemory(const Options& options, const Scratch& scratch, BenchPrinter& printer,
                            const TestCa& ca) {
  MemoryFigures figures;

  // Start-up to the panel's first answer, and the idle agent without a link (empty account).
  for (int run = 0; run < options.runs; ++run) {
    std::uint16_t panel_port = 0;
    // The clock starts before startAgent, so its preparations and the creation of the process are
    // part of the start-up time.
    const auto started = Clock::now();
    const pid_t pid = startAgent(options.agent, options.cpus.contender, scratch.dir,
                                 AgentSetup{freeLoopbackPort(), false, false, {}, {}}, panel_port,
                                 "startup-" + std::to_string(run));
    bool answered = false;
    while (!answered && Clock::now() - started < 10s) {
      answered = panelAnswers(panel_port);
      if (!answered) {
        // The short pause keeps the polling from taking a whole CPU and adds little to a time
        // given in milliseconds.
        std::this_thread::sleep_for(200us);
      }
    }
    if (answered) {
      // Only runs that got an answer are recorded, so there may be fewer times than runs.
      figures.startup_ms.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    }
    if (run == 0 && answered) {
      // A second of rest lets the start-up work settle, so that the figure is that of an idle
      // process. One run is enough for it.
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
    // The block closes the stream, and so writes out its buffer, before an agent reads the file.
    // The test CA is added because the relay's certificate comes from it, not from a system
    // authority.
    std::ofstream bundle(system_store);
    bundle << std::ifstream("/etc/ssl/certs/ca-certificates.crt").rdbuf();
    bundle << std::ifstream(ca.ca_file).rdbuf();
  }
  // `kib` points at the field of the figures that the case fills, so one loop serves both. Without
  // a link the field keeps its initial value.
  struct IdleCase {
    bool secure;
    std::string cert_file;
    long* kib;
  };
  const std::array<IdleCase, 2> idle_cases = {
      IdleCase{false, {}, &figures.ws_link_kib},
      IdleCase{true, system_store, &figures.wss_system_store_kib}};
  for (const IdleCase& idle : idle_cases) {
    // Both arms are temporaries of the same type, so the chosen relay is built directly in place
    // and need not be movable.
    BenchRelay relay = idle.secure ? BenchRelay(ca.cert_file, ca.key_file) : BenchRelay();
    std::uint16_t panel_port = 0;
    const pid_t pid = startAgent(options.agent, options.cpus.contender, scratch.dir,
                                 AgentSetup{relay.port(), idle.secure, true, idle.cert_file, {}},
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
  const pid_t pid =
      startAgent(options.agent, options.cpus.contender, scratch.dir,
                 AgentSetup{relay.port(), true, true, ca.ca_file, {}}, panel_port, "memory");
  BenchRelay::Accepted accepted = relay.accept(15s);
  if (!accepted.link) {
    figures.error = "the agent did not open its wss:// link: " + accepted.error + "\n" +
                    tailOf(scratch.dir + "/memory.out", 10);
    stopChild(pid, SIGKILL, 5s);
    return figures;
  }
  std::this_thread::sleep_for(1s);
  figures.wss_link_kib = residentKiB(pid);
  // RssAnon is the process's own memory, such as heap and stacks; RssFile is pages mapped from
  // files, such as the binary and its libraries, which other processes may share.
  figures.wss_link_anon_kib = statusKiB(pid, "RssAnon:");
  figures.wss_link_file_kib = statusKiB(pid, "RssFile:");
  figures.wss_link_fds = openDescriptors(pid);
  // parseOptions keeps memory_jobs at 2000 or more, so this is 1000 and at least 1000 jobs remain
  // for the timed part. The divisions below rely on that remainder not being zero.
  const std::size_t warm = std::min<std::size_t>(1000, options.memory_jobs);
  if (!pushJobs(*accepted.link, printer, warm, 0)) {
    figures.error = "the first jobs over wss:// did not all arrive";
  } else {
    std::this_thread::sleep_for(500ms);
    figures.after_1k_kib = residentKiB(pid);
    figures.after_1k_fds = openDescriptors(pid);
    // Clock and counters start only now, so the first 1000 jobs count in neither the rate nor the
    // CPU time.
    const auto started = Clock::now();
    const Counters before = readCounters(Subject{pid, -1});
    if (!pushJobs(*accepted.link, printer, options.memory_jobs - warm, warm)) {
      figures.error = "the jobs over wss:// did not all arrive";
    } else {
      // pushJobs returns after the last job has reached the printer, so the time covers delivery,
      // not just sending. It is taken before the rests and readings that follow.
      const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
      figures.wss_jobs_per_second = static_cast<double>(options.memory_jobs - warm) / seconds;
      const Counters after = readCounters(Subject{pid, -1});
      if (before.ok && after.ok) {
        // With 99 000 jobs in this part, 4.95 CPU seconds come to 50 microseconds per job.
        figures.wss_cpu_us_per_job = (after.cpu_seconds - before.cpu_seconds) * 1e6 /
                                     static_cast<double>(options.memory_jobs - warm);
      }
      std::this_thread::sleep_for(500ms);
      figures.after_all_kib = residentKiB(pid);
      figures.after_all_fds = openDescriptors(pid);
      // VmHWM is the kernel's high-water mark for resident memory over the life of the process, so
      // it also covers peaks between the readings above.
      figures.peak_kib = statusKiB(pid, "VmHWM:");
    }
  }
  accepted.link->closeNormally();
  accepted.link.reset();
  stopChild(pid, SIGINT, 10s);
  printer.clear();
  return figures;
}

// strip writes to a copy in the scratch directory, so the agent that was measured stays as it is.
// Without a copy to measure, the result is -1.
long strippedSize(const Options& options, const Scratch& scratch) {
  const std::string copy = scratch.dir + "/ostrevan.stripped";
  const pid_t pid = startChild(ChildSpec{
      {"/usr/bin/strip", "-o", copy, options.agent}, scratch.dir, scratch.dir + "/strip.out", {}});
  waitChild(pid, 30s);
  std::error_code ec;
  const auto size = fs::file_size(copy, ec);
  return ec ? -1 : static_cast<long>(size);
}

// The defaults in parentheses are plain text, not read from Options, so a changed default must be
// changed here as well. The minimum of 2000 matches the one in parseOptions.
constexpr const char* kUsage =
    "usage: ostrevan-bench [--runs N] [--jobs N] [--latency-jobs N] [--warmup-jobs N] "
    "[--memory-jobs N] [--syscall-jobs N] [--no-pin] [--agent PATH]\n"
    "  --runs N          runs of the rate and latency phases (5)\n"
    "  --jobs N          jobs back to back in each rate phase (3000)\n"
    "  --latency-jobs N  jobs one at a time in each latency phase (1000)\n"
    "  --warmup-jobs N   jobs before each rate phase (300)\n"
    "  --memory-jobs N   jobs of the long wss:// run, at least 2000 (100000)\n"
    "  --syscall-jobs N  jobs per size under strace in the last run; 0 leaves it out (2000)\n"
    "  --no-pin          leave the harness and the contenders on any CPU\n"
    "  --agent PATH      the agent to measure";

// A whole decimal number, or nothing.
std::optional<std::size_t> count(const char* text) {
  std::size_t value = 0;
  const char* end = text + std::strlen(text);
  const auto [stop, error] = std::from_chars(text, end, value);
  // from_chars takes no blanks and no sign for an unsigned type, so "", " 5" and "-5" give
  // nothing. "12x" fails because the reading stops before the end, and a number too large for
  // size_t fails with an error code.
  if (error != std::errc() || stop != end || stop == text) {
    return std::nullopt;
  }
  return value;
}

bool parseOptions(int argc, char** argv, Options& options) {
  for (int k = 1; k < argc; ++k) {
    const std::string arg = argv[k];
    if (arg == "--no-pin") {
      options.pin = false;
      continue;
    }
    if (arg == "--agent" && k + 1 < argc) {
      options.agent = argv[++k];
      continue;
    }
    // Options with a number share one path: this picks the field to fill, and a null pointer means
    // the name is not among them.
    std::size_t* into = arg == "--jobs"           ? &options.rate_jobs
                        : arg == "--latency-jobs" ? &options.latency_jobs
                        : arg == "--warmup-jobs"  ? &options.warmup_jobs
                        : arg == "--memory-jobs"  ? &options.memory_jobs
                        : arg == "--syscall-jobs" ? &options.syscall_jobs
                                                  : nullptr;
    // Options keeps `runs` as an int, so the number is read into this local first and narrowed
    // only after the clamp below.
    std::size_t runs = 0;
    if (arg == "--runs") {
      into = &runs;
    }
    const std::optional<std::size_t> value = k + 1 < argc ? count(argv[k + 1]) : std::nullopt;
    // --help and -h also come here, as names without a field: they print the usage alone, and
    // false makes main exit with 2.
    if (into == nullptr || !value) {
      if (arg != "--help" && arg != "-h") {
        say("ostrevan-bench: " +
            (into == nullptr ? "unknown option " + arg : arg + " needs a whole number"));
      }
      say(kUsage);
      return false;
    }
    *into = *value;
    // Steps over the number just used, so that it is not taken for an option.
    ++k;
    if (into == &runs) {
      // 0 becomes 1 and 5000 becomes 1000, so the value fits an int and at least one run takes
      // place.
      options.runs = static_cast<int>(std::clamp<std::size_t>(runs, 1, 1000));
    }
  }
  // Zero is raised to 1, so that each phase has a job to measure. syscall_jobs is left out here
  // because 0 is its way to switch the strace pass off.
  options.rate_jobs = std::max<std::size_t>(options.rate_jobs, 1);
  options.latency_jobs = std::max<std::size_t>(options.latency_jobs, 1);
  options.warmup_jobs = std::max<std::size_t>(options.warmup_jobs, 1);
  options.memory_jobs = std::max<std::size_t>(options.memory_jobs, 2000);
  return true;
}

} // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, options)) {
    return 2;
  }
  // A contender that dies closes its connection; with the signal ignored, writing to it fails with
  // an error that the phases can report, where it would otherwise end the harness.
  std::signal(SIGPIPE, SIG_IGN);
  // Pinned before any thread or child starts, so that they all inherit the harness's CPU.
  if (options.pin) {
    options.cpus = planCpus();
    if (!options.cpus.pinned()) {
      say("Not pinned: this process may use fewer than two CPUs");
    } else if (!pinThisThread(options.cpus.harness)) {
      say("Not pinned: sched_setaffinity refused");
      // Clearing the plan leaves the contenders unpinned too, and the report, which gets a copy of
      // it, does not claim CPUs that were not set.
      options.cpus = {};
    }
  }
  for (const Peer& peer : peers(options)) {
    if (!peer.missing.empty()) {
      say("Skipping " + peer.name + ": " + peer.missing);
    }
  }
  if (options.syscall_jobs > 0 && !straceInstalled()) {
    say("Skipping the system calls: strace is not installed");
    // Zero makes `traced` false in each run, so no strace is started.
    options.syscall_jobs = 0;
  }
  // The other peers may be absent, but without the agent there is nothing to compare, so the
  // program ends here.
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
  if (scratch.dir.empty()) {
    say("Cannot make a scratch directory in /tmp");
    return 1;
  }
  // This printer serves only the memory phase; the rate and latency runs open their own.
  BenchPrinter printer;
  if (!printer.ok()) {
    say("The benchmark printer cannot listen on 127.0.0.1");
    return 1;
  }

  BenchFigures figures;
  figures.cpus = options.cpus;
  // One run takes the contenders in turn, so a slow spell of the machine is less likely to fall on
  // all the runs of a single one.
  for (int run = 0; run < options.runs; ++run) {
    say("Run " + std::to_string(run + 1) + " of " + std::to_string(options.runs) + "...");
    figures.runs.push_back(measureRun(options, scratch, run));
  }
  say("Memory, descriptors and start-up (" + std::to_string(options.memory_jobs) +
      " jobs over wss://)...");
  figures.memory = measureMemory(options, scratch, printer, ca);
  // An error here is printed but does not stop the program: the report still gets the runs and
  // whatever memory figures there are.
  if (!figures.memory.error.empty()) {
    say("  " + figures.memory.error);
  }
  figures.stripped_bytes = strippedSize(options, scratch);
  const int status = report(options, figures);
  std::error_code ignored;
  // The status is already settled, so a directory that cannot be removed does not change the exit
  // code.
  fs::remove_all(ca.dir, ignored);
  return status;
}
