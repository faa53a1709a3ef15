// The soak's course: printers switched off and on in the background while the link, the agent
// and the local print scheduler meet one fault after another; after each fault the link must
// come back by itself; at the end every job that counts must have reached its printer, once, in
// order, and every kind of fault must have come at least once.
#include "chaos/chaos_course.hpp"
#include "chaos/kept_folder.hpp"
#include "chaos/orphans.hpp"
#include "chaos/panel_client.hpp"
#include "support/test_relay.hpp"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace chaos {

using namespace std::chrono_literals;

namespace {

// The longest wait between attempts (31 s) and an open's time limit (30 s), with a margin.
constexpr auto kRecoveryLimit = 70s;
// Kept jobs are retried at most about 30 s apart: a printer back on has its jobs by then.
constexpr auto kDrainQuietLimit = 45s;
constexpr auto kDrainLimit = 120s;
// The spool writer removes a delivered job's file within moments.
constexpr auto kSpoolSettleLimit = 5s;

// The first round of a short run: every kind once in an order that keeps recoveries short. The
// waits between attempts grow after failed opens, so the faults that make opens fail (refuse,
// silent) come last, and close-1012 comes early, before they have grown.
constexpr std::array<LinkFault, 12> kShortRound = {
    LinkFault::close_1001, LinkFault::close_1012,         LinkFault::dropped,  LinkFault::reset,
    LinkFault::power_cut,  LinkFault::scheduler,          LinkFault::killed,   LinkFault::interrupt,
    LinkFault::disconnect, LinkFault::disconnect_connect, LinkFault::refusing, LinkFault::silent};

} // namespace

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string secondsText(milliseconds duration) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.2fs", static_cast<double>(duration.count()) / 1000.0);
  return text.data();
}

milliseconds randomMillis(std::mt19937_64& random, milliseconds low, milliseconds high) {
  return milliseconds(std::uniform_int_distribution<std::int64_t>(
      low.count(), std::max(low, high).count())(random));
}

Soak::Soak(const ChaosSettings& settings, std::string folder)
    : settings_(settings), folder_(std::move(folder)), ledger_(kPrinters, kLocalPrinter),
      random_(settings.seed), long_run_(settings.minutes >= 5),
      steady_minutes_(settings.steady_minutes.value_or(long_run_ ? settings.minutes / 3 : 0)) {}

Soak::~Soak() {
  // The agent goes before the relay, the scheduler and the printers it talks to.
  agent_.reset();
  relay_.reset();
  cups_.reset();
  printers_.clear();
}

std::string Soak::clockText() const {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "[%7.1fs] ",
                std::chrono::duration<double>(Clock::now() - began_).count());
  return text.data();
}

void Soak::note(const std::string& finding) {
  say(clockText() + "FINDING: " + finding);
  std::lock_guard lock(findings_mu_);
  findings_.push_back(finding);
}

void Soak::writeConfiguration() const {
  std::ofstream conf(folder_ + "/conf.json");
  conf << R"({"Server": {"Host": "127.0.0.1", "Port": ")" << relay_->port()
       << R"(", "Secure": "no"}, "Account": "chaos", "Id": "1", "ControlPanel": {"Host": )"
       << R"("127.0.0.1", "Port": ")" << panel_port_
       << R"("}, "Auth": {"User": "soak", "API_key": "soak-key"}, "Lang": "en"})"
       << "\n";
}

bool Soak::setUp() {
  std::vector<std::string> sockets;
  for (int p = 0; p < kPrinters; ++p) {
    printers_.push_back(std::make_unique<ChaosPrinter>(
        p, settings_.seed * 31 + static_cast<std::uint64_t>(p),
        [this](int printer, const std::string& bytes) { ledger_.arrived(printer, bytes); }));
    if (!printers_.back()->ok()) {
      say("ostrevan-chaos: a test printer cannot listen");
      return false;
    }
    sockets.push_back(p == kLocalPrinter ? std::string() : printers_.back()->socket());
  }
  cups_ = std::make_unique<PrivateCups>(folder_ + "/cups");
  if (const std::string error = cups_->setUp(kLocalQueue, printers_[kLocalPrinter]->port());
      !error.empty()) {
    say("ostrevan-chaos: no private CUPS scheduler for the local queue: " + error);
    return false;
  }
  relay_ = std::make_unique<ChaosRelay>(
      ledger_, ChaosRelay::Options{.printer_sockets = sockets,
                                   .local_printer = kLocalPrinter,
                                   .local_queue = kLocalQueue,
                                   .seed = settings_.seed,
                                   .mean_job_interval = settings_.mean_job_interval});
  if (!relay_->ok()) {
    say("ostrevan-chaos: the test relay cannot listen");
    return false;
  }
  panel_port_ = unusedLoopbackPort();
  writeConfiguration();
  agent_ = std::make_unique<AgentProcess>(settings_.agent_binary, folder_ + "/conf.json",
                                          folder_ + "/agent.log",
                                          std::vector{"CUPS_SERVER=" + cups_->socketPath()});
  if (!agent_->start()) {
    say("ostrevan-chaos: cannot start " + settings_.agent_binary);
    return false;
  }
  if (!waitBack(0, Clock::now())) {
    say("ostrevan-chaos: the agent did not connect within 70 s; see " + folder_ + "/agent.log");
    return false;
  }
  return true;
}

// Restarts an agent that ended without being asked to; reaps what an agent left behind.
bool Soak::agentAlive() {
  reapOrphans({agent_->pid(), cups_->pid()}, 0ms);
  const std::string how = agent_->endedBy();
  if (how.empty()) {
    return true;
  }
  ++crashes_;
  note("the agent ended by itself (" + how + ", last said \"" + agent_->lastLine() +
       "\"); started again");
  relay_->expectAgentClose("agent crash");
  agent_->start();
  return false;
}

void Soak::sleepWatching(milliseconds duration) {
  const auto end = Clock::now() + duration;
  while (Clock::now() < end) {
    agentAlive();
    std::this_thread::sleep_until(std::min(end, Clock::now() + 200ms));
  }
}

// Back: the agent authenticated on a new session, and the panel shows it connected.
std::optional<milliseconds> Soak::waitBack(std::uint64_t after, Clock::time_point since) {
  const auto deadline = since + kRecoveryLimit;
  while (Clock::now() < deadline) {
    agentAlive();
    if (!relay_->waitForLiveSessionAfter(after, 200ms)) {
      continue;
    }
    if (panelStatus(panel_port_) == "connected") {
      return std::chrono::duration_cast<milliseconds>(Clock::now() - since);
    }
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

// Every kind once: in a fixed order in a short run, so that a one-minute run covers them all
// fast; in the seed's order in a long one.
std::vector<LinkFault> Soak::firstRound() {
  const std::vector<LinkFault>& kinds = settings_.faults;
  if (long_run_) {
    std::vector<LinkFault> round = kinds;
    std::shuffle(round.begin(), round.end(), random_);
    return round;
  }
  std::vector<LinkFault> round;
  for (LinkFault fault : kShortRound) {
    if (std::find(kinds.begin(), kinds.end(), fault) != kinds.end()) {
      round.push_back(fault);
    }
  }
  return round;
}

// In the steady phase, a kind at random among those that leave the agent's process alone; then
// the first round; then kinds at random.
LinkFault Soak::nextFault(std::size_t& turn, const std::vector<LinkFault>& first_round,
                          bool steady) {
  const std::vector<LinkFault>& kinds = settings_.faults;
  if (steady) {
    std::vector<LinkFault> calm;
    std::copy_if(kinds.begin(), kinds.end(), std::back_inserter(calm),
                 [](LinkFault fault) { return !restartsAgent(fault); });
    if (!calm.empty()) {
      return calm[std::uniform_int_distribution<std::size_t>(0, calm.size() - 1)(random_)];
    }
  }
  if (turn < first_round.size()) {
    return first_round[turn++];
  }
  return kinds[std::uniform_int_distribution<std::size_t>(0, kinds.size() - 1)(random_)];
}

// No more jobs; waits until every counted job has arrived, or until nothing has arrived for
// longer than the agent's longest retry wait.
void Soak::drain() {
  relay_->stopJobs();
  const auto deadline = Clock::now() + kDrainLimit;
  std::size_t left = ledger_.undelivered();
  auto last_progress = Clock::now();
  while (left > 0 && Clock::now() < deadline && Clock::now() - last_progress < kDrainQuietLimit) {
    sleepWatching(200ms);
    const std::size_t now_left = ledger_.undelivered();
    if (now_left != left) {
      left = now_left;
      last_progress = Clock::now();
    }
  }
  say(clockText() + "drained: " + std::to_string(left) + " counted jobs still not delivered");
}

// Once every job has arrived, no file of a delivered job may stay in the kept-job folder, and
// none may have been set aside as damaged.
void Soak::checkSpoolAtEnd() {
  const std::string spool = folder_ + "/spool";
  KeptFolder kept = readKeptFolder(spool);
  const auto deadline = Clock::now() + kSpoolSettleLimit;
  while (ledger_.arrivedAmong(kept.jobs) > 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    kept = readKeptFolder(spool);
  }
  if (const std::size_t stale = ledger_.arrivedAmong(kept.jobs); stale > 0) {
    note(std::to_string(stale) + " files of delivered jobs are still in spool/");
  }
  for (const std::string& name : kept.damaged) {
    note("the agent set aside a damaged kept-job file: spool/" + name);
  }
  for (const std::string& name : kept.unreadable) {
    note("a kept-job file holds no whole soak job: spool/" + name);
  }
}

// The scheduler prints a job that it was printing when it stopped once more after its restart.
// A local job that arrived more often than the agent handed it over (one job file each) was
// printed again by the scheduler, not duplicated by the agent.
void Soak::excuseSchedulerReprints() {
  const std::vector<std::pair<ChaosJobId, int>> repeated = ledger_.repeatedArrivals(kLocalPrinter);
  if (repeated.empty()) {
    return;
  }
  std::map<std::uint64_t, int> handed;
  for (const std::string& path : cups_->jobFiles()) {
    std::ifstream file(path, std::ios::binary);
    std::array<char, 64> head{};
    file.read(head.data(), head.size());
    const ChaosArrival arrival =
        classifyChaosBytes(std::string_view(head.data(), static_cast<std::size_t>(file.gcount())));
    if (arrival.kind != ChaosArrival::Kind::other && arrival.id.printer == kLocalPrinter) {
      ++handed[arrival.id.seq];
    }
  }
  for (const auto& [id, copies] : repeated) {
    const int by_agent = handed[id.seq];
    if (by_agent > 0 && copies > by_agent) {
      ledger_.reprintedByScheduler(id, copies - by_agent);
    }
  }
}

int Soak::run() {
  if (!setUp()) {
    return 2;
  }
  say(clockText() + "agent connected; relay on 127.0.0.1:" + std::to_string(relay_->port()) +
      ", panel on 127.0.0.1:" + std::to_string(panel_port_) + ", local queue " + kLocalQueue +
      " on " + cups_->socketPath() + ", folder " + folder_);
  const auto end = began_ + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double, std::ratio<60>>(settings_.minutes));
  const auto steady_end =
      began_ + std::chrono::duration_cast<Clock::duration>(
                   std::chrono::duration<double, std::ratio<60>>(steady_minutes_));
  std::thread switcher([this, end] { switchPrinters(end, settings_.seed + 1); });

  const std::vector<LinkFault> first_round = firstRound();
  std::size_t turn = 0;
  bool steady = steady_minutes_ > 0;
  ledger_.setSteadyPhase(steady);
  if (steady) {
    std::array<char, 32> minutes{};
    std::snprintf(minutes.data(), minutes.size(), "%g", steady_minutes_);
    say(clockText() + "steady phase for " + minutes.data() +
        " minutes: no fault ends the agent's process");
  }
  // Past the end, a first round that is not over yet still goes on: every kind must come.
  while (Clock::now() < end || turn < first_round.size()) {
    if (steady && Clock::now() >= steady_end) {
      steady = false;
      ledger_.setSteadyPhase(false);
      say(clockText() + "steady phase over");
    }
    sleepWatching(long_run_ ? randomMillis(random_, 3s, 20s)
                            : randomMillis(random_, 500ms, 1500ms));
    if (!runFault(nextFault(turn, first_round, steady))) {
      break;
    }
  }
  {
    std::lock_guard lock(printers_mu_);
    printers_done_ = true;
  }
  printers_changed_.notify_all();
  switcher.join();
  if (!gave_up_) {
    drain();
    if (ledger_.undelivered() == 0) {
      checkSpoolAtEnd();
    }
  }
  excuseSchedulerReprints();
  const AgentProcess::Interrupted ended = agent_->interrupt(kInterruptLimit);
  if (!ended.in_time || ended.how != "exit status 0") {
    note("at the end the interrupt gave " + ended.how + (ended.in_time ? "" : " (killed)"));
  }
  return report();
}

int Soak::report() {
  if (relay_->overlappingSessions() > overlapping_seen_) {
    note("two sessions were authenticated at once (two connect loops)");
  }
  const ChaosLedger::Tally tally = ledger_.tally();
  say("");
  say("jobs written " + std::to_string(tally.written) + ", counted " +
      std::to_string(tally.counted) + " (" + std::to_string(tally.local) +
      " for the local queue), delivered " + std::to_string(tally.delivered) + "; " +
      std::to_string(tally.cut) + " cut by a printer's power cut and printed again");
  say("not counted: jobs written after the relay saw the agent's close, and " +
      std::to_string(tally.lost_by_crash) +
      " still unread or on their way to the disk when the agent was killed");
  for (const std::string& line : ledger_.lostJobs(20)) {
    say(line);
  }
  for (const std::string& line : ledger_.duplicateLines()) {
    say(line);
  }
  for (const auto& [how, count] : tally.lost_by_end) {
    say("lost on sessions ended by " + how + ": " + std::to_string(count));
  }
  std::string slowest;
  std::string not_run;
  std::size_t not_back = 0;
  for (LinkFault fault : kLinkFaults) {
    const bool asked = std::find(settings_.faults.begin(), settings_.faults.end(), fault) !=
                       settings_.faults.end();
    if (asked && !records_.contains(fault)) {
      not_run += (not_run.empty() ? "" : ",") + linkFaultText(fault);
    }
  }
  for (const auto& [fault, record] : records_) {
    if (fault == LinkFault::power_cut) {
      say("fault power-cut: " + std::to_string(record.times) + " times");
      continue; // nothing to come back
    }
    const bool ever_back = record.not_back < record.times;
    say("fault " + linkFaultText(fault) + ": " + std::to_string(record.times) +
        " times, not back by itself " + std::to_string(record.not_back) +
        (ever_back ? ", slowest back " + secondsText(record.slowest) : ""));
    not_back += record.not_back;
    slowest += " " + linkFaultText(fault) + "=" +
               (record.not_back > 0 ? "NOT-BACK(" + std::to_string(record.not_back) + "/" +
                                          std::to_string(record.times) + ")"
                                    : secondsText(record.slowest));
  }
  std::size_t cut = 0;
  for (const auto& printer : printers_) {
    cut += printer->jobsCut();
  }
  say("printers switched off " + std::to_string(printer_switches_) + " times (" +
      std::to_string(cut) + " cutting the job in hand), longest " + secondsText(longest_off_));
  say("kept on disk at kills, all to be printed after the next start: " +
      std::to_string(tally.kept_at_kill) + "; printed again after a kill (delivered, file not " +
      "yet removed): " + std::to_string(tally.reprinted_after_kill));
  if (!not_run.empty()) {
    say("never brought on: " + not_run);
  }
  say("agent console: " + folder_ + "/agent.log");
  const bool jobs_went = tally.counted > 0 && tally.delivered > 0;
  if (!jobs_went) {
    say("no job was delivered");
  }
  const bool clean = findings_.empty() && tally.lost == 0 && tally.duplicated == 0 &&
                     tally.out_of_order == 0 && tally.wrong_printer == 0 && tally.damaged == 0 &&
                     crashes_ == 0 && not_back == 0 && jobs_went && not_run.empty();
  std::array<char, 200> head{};
  std::snprintf(head.data(), head.size(),
                "CHAOS %s seed=%llu minutes=%g steady-minutes=%g faults=%zu jobs=%zu local=%zu ",
                clean ? "PASS" : "FAIL", static_cast<unsigned long long>(settings_.seed),
                settings_.minutes, steady_minutes_, faults_, tally.counted, tally.local);
  say(std::string(head.data()) + "lost=" + std::to_string(tally.lost) + " steady-lost=" +
      std::to_string(tally.lost_in_steady) + " duplicated=" + std::to_string(tally.duplicated) +
      " out-of-order=" + std::to_string(tally.out_of_order) + " wrong-printer=" +
      std::to_string(tally.wrong_printer) + " damaged=" + std::to_string(tally.damaged) +
      " cut=" + std::to_string(tally.cut) + " kept-at-kill=" + std::to_string(tally.kept_at_kill) +
      " lost-by-crash=" + std::to_string(tally.lost_by_crash) +
      " reprinted-after-kill=" + std::to_string(tally.reprinted_after_kill) +
      " scheduler-reprints=" + std::to_string(tally.reprinted_by_scheduler) +
      " crashes=" + std::to_string(crashes_) + " not-back=" + std::to_string(not_back) +
      " other=" + std::to_string(findings_.size() - crashes_ - not_back) +
      (not_run.empty() ? "" : " not-run=" + not_run) + " slowest:" + slowest);
  return clean ? 0 : 1;
}

} // namespace chaos

int runChaosSoak(const ChaosSettings& settings) {
  std::signal(SIGPIPE, SIG_IGN);
  becomeSubreaper();
  std::string folder_template = "/tmp/ostrevan-chaos-XXXXXX";
  if (::mkdtemp(folder_template.data()) == nullptr) {
    chaos::say("ostrevan-chaos: cannot make a folder in /tmp");
    return 2;
  }
  const std::string folder = folder_template;
  int status = 2;
  {
    chaos::Soak soak(settings, folder);
    status = soak.run();
  }
  if (status == 0 && !settings.keep_folder) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  return status;
}
