// The soak's course: printers switched off and on in the background while the link meets one
// fault after another; after each fault the link must come back by itself; at the end every
// job the relay handed over must have reached its printer, once, in order.
#include "chaos/chaos_soak.hpp"

#include "chaos/agent_process.hpp"
#include "chaos/chaos_ledger.hpp"
#include "chaos/chaos_printer.hpp"
#include "chaos/chaos_relay.hpp"
#include "chaos/link_fault.hpp"
#include "chaos/panel_client.hpp"
#include "support/test_relay.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

constexpr int kPrinters = 4;
// The longest wait between attempts (31 s) and an open's time limit (30 s), with a margin.
constexpr auto kRecoveryLimit = 70s;
// The close wait (5 s) and the way out.
constexpr auto kInterruptLimit = 15s;
// A Disconnect answers after the close wait.
constexpr auto kPanelLimit = 15s;
// Kept jobs are retried at most about 30 s apart: a printer back on has its jobs by then.
constexpr auto kDrainQuietLimit = 45s;
constexpr auto kDrainLimit = 120s;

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

class Soak {
public:
  Soak(const ChaosSettings& settings, std::string folder)
      : settings_(settings), folder_(std::move(folder)), ledger_(kPrinters), random_(settings.seed),
        long_run_(settings.minutes >= 5) {}
  ~Soak();

  int run();

private:
  bool setUp();
  void writeConfiguration() const;
  bool agentAlive();
  void sleepWatching(milliseconds duration);
  std::optional<milliseconds> waitBack(std::uint64_t after, Clock::time_point since);
  bool runFault(LinkFault fault);
  void pressTogether();
  bool remedy();
  void switchPrinters(Clock::time_point end, std::uint64_t seed);
  void drain();
  int report();
  void note(const std::string& finding);
  std::string clockText() const;

  ChaosSettings settings_;
  std::string folder_;
  ChaosLedger ledger_;
  std::mt19937_64 random_;
  bool long_run_;
  Clock::time_point began_ = Clock::now();
  std::vector<std::unique_ptr<ChaosPrinter>> printers_;
  std::unique_ptr<ChaosRelay> relay_;
  std::unique_ptr<AgentProcess> agent_;
  std::uint16_t panel_port_ = 0;

  std::map<LinkFault, RecoveryRecord> records_;
  std::size_t faults_ = 0;
  std::size_t crashes_ = 0;
  std::mutex findings_mu_; // the printer switcher notes findings too
  std::vector<std::string> findings_;
  bool gave_up_ = false;

  std::mutex printers_mu_;
  std::condition_variable printers_changed_;
  bool printers_done_ = false;
  std::size_t printer_switches_ = 0;
  milliseconds longest_off_{0};
  Clock::time_point last_printer_on_ = Clock::now();
};

Soak::~Soak() {
  // The agent goes before the relay and the printers it talks to.
  agent_.reset();
  relay_.reset();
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
        p, [this](int printer, const std::string& bytes) { ledger_.arrived(printer, bytes); }));
    if (!printers_.back()->ok()) {
      say("ostrevan-chaos: a test printer cannot listen");
      return false;
    }
    sockets.push_back(printers_.back()->socket());
  }
  relay_ = std::make_unique<ChaosRelay>(
      ledger_, ChaosRelay::Options{.printer_sockets = sockets,
                                   .seed = settings_.seed,
                                   .mean_job_interval = settings_.mean_job_interval});
  if (!relay_->ok()) {
    say("ostrevan-chaos: the test relay cannot listen");
    return false;
  }
  panel_port_ = unusedLoopbackPort();
  writeConfiguration();
  agent_ = std::make_unique<AgentProcess>(settings_.agent_binary, folder_ + "/conf.json",
                                          folder_ + "/agent.log");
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

// Restarts an agent that ended without being asked to.
bool Soak::agentAlive() {
  const std::string how = agent_->endedBy();
  if (how.empty()) {
    return true;
  }
  ++crashes_;
  note("the agent ended by itself (" + how + "); started again");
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

// Disconnect and Connect from two browser tabs at the same moment, within a few milliseconds
// of each other in either order.
void Soak::pressTogether() {
  const auto at = Clock::now() + 20ms;
  const milliseconds stop_offset = randomMillis(random_, 0ms, 10ms);
  const milliseconds start_offset = randomMillis(random_, 0ms, 10ms);
  std::thread stop([&] {
    std::this_thread::sleep_until(at + stop_offset);
    postPanelAction(panel_port_, "stop", kPanelLimit);
  });
  std::thread start([&] {
    std::this_thread::sleep_until(at + start_offset);
    postPanelAction(panel_port_, "start", kPanelLimit);
  });
  stop.join();
  start.join();
}

// One fault; false when the link could not be brought back at all.
bool Soak::runFault(LinkFault fault) {
  const std::uint64_t before = relay_->liveSession();
  const std::string name = linkFaultText(fault);
  std::string detail;
  Clock::time_point since = Clock::now();
  const auto inject = [&](RelayFault relay_fault) {
    if (!relay_->inject(relay_fault)) {
      say(clockText() + name + ": no live session to end");
    }
  };
  switch (fault) {
  case LinkFault::close_1001:
    inject(RelayFault::close_1001);
    break;
  case LinkFault::close_1012:
    inject(RelayFault::close_1012);
    break;
  case LinkFault::dropped:
    inject(RelayFault::drop);
    break;
  case LinkFault::reset:
    inject(RelayFault::reset);
    break;
  case LinkFault::refusing:
  case LinkFault::silent: {
    const milliseconds lasting =
        long_run_ ? randomMillis(random_, 3s, fault == LinkFault::refusing ? 45s : 40s)
                  : randomMillis(random_, 2s, 5s);
    relay_->setMode(fault == LinkFault::refusing ? RelayMode::refusing : RelayMode::silent);
    inject(RelayFault::drop);
    sleepWatching(lasting);
    relay_->setMode(RelayMode::serving);
    detail = " for " + secondsText(lasting);
    break;
  }
  case LinkFault::interrupt: {
    relay_->expectAgentClose("interrupt");
    relay_->burst();
    std::this_thread::sleep_for(randomMillis(random_, 50ms, 400ms));
    const AgentProcess::Interrupted ended = agent_->interrupt(kInterruptLimit);
    if (!ended.in_time) {
      note("interrupt: the agent was still running after 15 s and was killed");
    } else if (ended.how != "exit status 0") {
      note("interrupt: the agent ended with " + ended.how);
    }
    detail = " (the agent ended in " + secondsText(ended.took) + ")";
    agent_->start();
    break;
  }
  case LinkFault::disconnect: {
    relay_->expectAgentClose("disconnect");
    relay_->burst();
    std::this_thread::sleep_for(randomMillis(random_, 50ms, 400ms));
    const PanelReply reply = postPanelAction(panel_port_, "stop", kPanelLimit);
    if (reply.body != R"({"status":"stopped"})") {
      note("Disconnect answered \"" + reply.body + "\" " + reply.error);
    }
    const std::string shown = panelStatus(panel_port_);
    if (shown != "stopped") {
      note("after Disconnect the panel shows \"" + shown + "\"");
    }
    postPanelAction(panel_port_, "start", kPanelLimit);
    break;
  }
  case LinkFault::disconnect_connect:
    relay_->expectAgentClose("disconnect+connect");
    relay_->burst();
    std::this_thread::sleep_for(randomMillis(random_, 50ms, 400ms));
    pressTogether();
    // Whichever of the two came last, the user's last word is Connect.
    postPanelAction(panel_port_, "start", kPanelLimit);
    break;
  }
  if (fault != LinkFault::interrupt && fault != LinkFault::disconnect &&
      fault != LinkFault::disconnect_connect) {
    since = Clock::now();
  }
  ++faults_;
  RecoveryRecord& record = records_[fault];
  ++record.times;
  const std::optional<milliseconds> back = waitBack(before, since);
  if (back) {
    record.slowest = std::max(record.slowest, *back);
    say(clockText() + name + detail + ": back in " + secondsText(*back));
    return true;
  }
  ++record.not_back;
  note(name + detail + ": the link was not back within 70 s (panel shows \"" +
       panelStatus(panel_port_) + "\")");
  return remedy();
}

// What a user would do when the link stays down: Connect; then a relay that drops the
// connection and Connect again; then a restart of the agent.
bool Soak::remedy() {
  const auto backAfter = [&](const std::string& step) {
    const std::optional<milliseconds> back = waitBack(0, Clock::now());
    if (back) {
      say(clockText() + "back " + secondsText(*back) + " after " + step);
    }
    return back.has_value();
  };
  postPanelAction(panel_port_, "start", kPanelLimit);
  if (backAfter("pressing Connect")) {
    return true;
  }
  relay_->inject(RelayFault::drop);
  sleepWatching(3s);
  postPanelAction(panel_port_, "start", kPanelLimit);
  if (backAfter("a dropped connection and Connect")) {
    return true;
  }
  relay_->expectAgentClose("restart after the link stayed down");
  agent_->interrupt(kInterruptLimit);
  agent_->start();
  if (backAfter("a restart of the agent")) {
    return true;
  }
  note("the link never came back; the soak ends here");
  gave_up_ = true;
  return false;
}

// One printer at a time goes off for a while, never long enough for its kept jobs to expire.
void Soak::switchPrinters(Clock::time_point end, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::unique_lock lock(printers_mu_);
  while (!printers_done_) {
    const milliseconds gap =
        long_run_ ? randomMillis(random, 5s, 40s) : randomMillis(random, 2s, 6s);
    if (printers_changed_.wait_for(lock, gap, [&] { return printers_done_; }) ||
        Clock::now() >= end) {
      return;
    }
    const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
    const milliseconds lasting =
        std::min(left, long_run_ ? randomMillis(random, 3s, 150s) : randomMillis(random, 2s, 8s));
    ChaosPrinter& printer =
        *printers_[std::uniform_int_distribution<std::size_t>(0, kPrinters - 1)(random)];
    lock.unlock();
    const bool off = printer.switchOff();
    lock.lock();
    if (!off) {
      note("a test printer could not be switched off");
      continue;
    }
    ++printer_switches_;
    longest_off_ = std::max(longest_off_, lasting);
    printers_changed_.wait_for(lock, lasting, [&] { return printers_done_; });
    lock.unlock();
    const bool on = printer.switchOn();
    lock.lock();
    last_printer_on_ = Clock::now();
    if (!on) {
      note("a test printer could not be switched on again");
      return;
    }
  }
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

int Soak::run() {
  if (!setUp()) {
    return 2;
  }
  say(clockText() + "agent connected; relay on 127.0.0.1:" + std::to_string(relay_->port()) +
      ", panel on 127.0.0.1:" + std::to_string(panel_port_) + ", folder " + folder_);
  const auto end = began_ + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double, std::ratio<60>>(settings_.minutes));
  std::thread switcher([this, end] { switchPrinters(end, settings_.seed + 1); });

  // Every kind once, in the seed's order, then kinds at random.
  const std::vector<LinkFault>& kinds = settings_.faults;
  std::vector<LinkFault> first_round = kinds;
  std::shuffle(first_round.begin(), first_round.end(), random_);
  std::size_t turn = 0;
  while (Clock::now() < end) {
    sleepWatching(long_run_ ? randomMillis(random_, 3s, 20s) : randomMillis(random_, 1s, 3s));
    const LinkFault fault =
        turn < first_round.size()
            ? first_round[turn]
            : kinds[std::uniform_int_distribution<std::size_t>(0, kinds.size() - 1)(random_)];
    ++turn;
    if (!runFault(fault)) {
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
  }
  const AgentProcess::Interrupted ended = agent_->interrupt(kInterruptLimit);
  if (!ended.in_time || ended.how != "exit status 0") {
    note("at the end the interrupt gave " + ended.how + (ended.in_time ? "" : " (killed)"));
  }
  return report();
}

int Soak::report() {
  const ChaosLedger::Tally tally = ledger_.tally();
  say("");
  say("jobs written " + std::to_string(tally.written) + ", counted " +
      std::to_string(tally.counted) +
      " (written before the relay saw the agent's close), delivered " +
      std::to_string(tally.delivered));
  for (const std::string& line : ledger_.lostJobs(20)) {
    say(line);
  }
  for (const auto& [how, count] : tally.lost_by_end) {
    say("lost on sessions ended by " + how + ": " + std::to_string(count));
  }
  std::string slowest;
  std::size_t not_back = 0;
  for (const auto& [fault, record] : records_) {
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
  say("printers switched off " + std::to_string(printer_switches_) + " times, longest " +
      secondsText(longest_off_));
  if (relay_->overlappingSessions() > 0) {
    say("note: " + std::to_string(relay_->overlappingSessions()) +
        " sessions were authenticated while another was still open");
  }
  say("agent console: " + folder_ + "/agent.log");
  const bool clean = findings_.empty() && tally.lost == 0 && tally.duplicated == 0 &&
                     tally.out_of_order == 0 && tally.wrong_printer == 0 && tally.damaged == 0 &&
                     crashes_ == 0 && not_back == 0;
  std::array<char, 160> head{};
  std::snprintf(head.data(), head.size(), "CHAOS %s seed=%llu minutes=%g faults=%zu jobs=%zu ",
                clean ? "PASS" : "FAIL", static_cast<unsigned long long>(settings_.seed),
                settings_.minutes, faults_, tally.counted);
  say(std::string(head.data()) + "lost=" + std::to_string(tally.lost) + " duplicated=" +
      std::to_string(tally.duplicated) + " out-of-order=" + std::to_string(tally.out_of_order) +
      " wrong-printer=" + std::to_string(tally.wrong_printer) +
      " damaged=" + std::to_string(tally.damaged) + " crashes=" + std::to_string(crashes_) +
      " not-back=" + std::to_string(not_back) +
      " other=" + std::to_string(findings_.size() - crashes_ - not_back) + " slowest:" + slowest);
  return clean ? 0 : 1;
}

} // namespace

int runChaosSoak(const ChaosSettings& settings) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string folder_template = "/tmp/ostrevan-chaos-XXXXXX";
  if (::mkdtemp(folder_template.data()) == nullptr) {
    say("ostrevan-chaos: cannot make a folder in /tmp");
    return 2;
  }
  const std::string folder = folder_template;
  int status = 2;
  {
    Soak soak(settings, folder);
    status = soak.run();
  }
  if (status == 0 && !settings.keep_folder) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  return status;
}
