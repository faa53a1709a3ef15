// The hostile soak's course: the agent is started on a sound relay, its idle memory measured,
// then each kind runs for its time while a sampler watches the agent's memory every 10 ms;
// after each kind the relay turns sound and a job must be printed again.
#include "chaos/hostile_soak.hpp"

#include "chaos/agent_process.hpp"
#include "chaos/chaos_printer.hpp"
#include "chaos/hanging_printer.hpp"
#include "chaos/hostile_relay.hpp"
#include "chaos/panel_client.hpp"
#include "chaos/rss_probe.hpp"
#include "support/test_relay.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// The longest wait between attempts (31 s), an open's limit (30 s) and a job in hand for a
// printer whose connect hangs (10 s), with a margin.
constexpr auto kBackLimit = 90s;
constexpr auto kPrintLimit = 20s;
constexpr auto kSampleInterval = 10ms;
constexpr auto kConnectPressInterval = 1s;
// The close wait (5 s), the job in hand's 10 s after an interrupt, and the way out.
constexpr auto kInterruptLimit = 15s;
constexpr auto kPanelLimit = 15s;
// Past this much over its idle figure the agent is killed: a flood that grows without bound
// must not take the machine's memory (the target is far below).
constexpr long kRssCapKb = 1024L * 1024;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string megabytes(long kb) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%+.1fMB", static_cast<double>(kb) / 1024.0);
  return text.data();
}

std::string secondsText(milliseconds duration) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.2fs", static_cast<double>(duration.count()) / 1000.0);
  return text.data();
}

struct KindRecord {
  std::size_t times = 0;
  long peak_rss_kb = 0; // over the idle figure
  long peak_anon_kb = 0;
  std::size_t connections = 0;
  std::size_t not_printed = 0;
  std::size_t capped = 0;
  milliseconds slowest_print{0};
};

class HostileSoak {
public:
  HostileSoak(const HostileSettings& settings, std::string folder)
      : settings_(settings), folder_(std::move(folder)), random_(settings.seed),
        flood_(settings.flood.value_or(settings.minutes >= 5 ? milliseconds(60s)
                                                             : milliseconds(4s))) {}
  ~HostileSoak();

  int run();

private:
  bool setUp();
  bool measureIdle();
  void watchAgent();
  void sampleMemory();
  void pressConnectIfDown();
  std::optional<milliseconds> printAgain();
  void runKind(HostileKind kind);
  void note(const std::string& finding);
  std::string clockText() const;
  int report();

  HostileSettings settings_;
  std::string folder_;
  std::mt19937_64 random_;
  milliseconds flood_;
  Clock::time_point began_ = Clock::now();
  std::unique_ptr<ChaosPrinter> sound_printer_;
  std::unique_ptr<HangingPrinter> hanging_printer_;
  std::unique_ptr<HostileRelay> relay_;
  std::unique_ptr<AgentProcess> agent_;
  std::uint16_t panel_port_ = 0;
  Clock::time_point last_connect_press_{};
  std::size_t jobs_sent_ = 0;

  std::mutex printed_mu_;
  std::set<std::string> printed_; // payloads the sound printer received

  // The agent's process and the sampler: held while the agent is started, reaped or killed, so
  // that the sampler never reads or kills a pid that another process has taken over.
  std::mutex agent_mu_;
  pid_t agent_pid_ = -1;
  RssFigure idle_;
  bool idle_known_ = false;
  RssFigure peak_; // since the kind began
  bool capped_ = false;
  std::atomic<bool> sampling_{true};
  std::thread sampler_;

  std::map<HostileKind, KindRecord> records_;
  std::size_t crashes_ = 0;
  std::size_t other_findings_ = 0; // neither a crash, nor memory, nor a print that never came
};

HostileSoak::~HostileSoak() {
  sampling_ = false;
  if (sampler_.joinable()) {
    sampler_.join();
  }
  agent_.reset();
  relay_.reset();
}

std::string HostileSoak::clockText() const {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "[%7.1fs] ",
                std::chrono::duration<double>(Clock::now() - began_).count());
  return text.data();
}

void HostileSoak::note(const std::string& finding) {
  say(clockText() + "FINDING: " + finding);
}

bool HostileSoak::setUp() {
  sound_printer_ =
      std::make_unique<ChaosPrinter>(0, settings_.seed, [this](int, std::string bytes) {
        std::lock_guard lock(printed_mu_);
        printed_.insert(std::move(bytes));
      });
  hanging_printer_ = std::make_unique<HangingPrinter>();
  if (!sound_printer_->ok() || !hanging_printer_->ok()) {
    say("ostrevan-chaos: a test printer cannot listen");
    return false;
  }
  relay_ = std::make_unique<HostileRelay>(
      HostileRelay::Options{.sound_printer = sound_printer_->socket(),
                            .hanging_printer = hanging_printer_->socket(),
                            .seed = settings_.seed});
  if (!relay_->ok()) {
    say("ostrevan-chaos: the hostile relay cannot listen");
    return false;
  }
  panel_port_ = unusedLoopbackPort();
  std::ofstream conf(folder_ + "/conf.json");
  conf << R"({"Server": {"Host": "127.0.0.1", "Port": ")" << relay_->port()
       << R"(", "Secure": "no"}, "Account": "hostile", "Id": "1", "ControlPanel": {"Host": )"
       << R"("127.0.0.1", "Port": ")" << panel_port_
       << R"("}, "Auth": {"User": "soak", "API_key": "soak-key"}, "Lang": "en"})"
       << "\n";
  conf.close();
  agent_ = std::make_unique<AgentProcess>(settings_.agent_binary, folder_ + "/conf.json",
                                          folder_ + "/agent.log");
  {
    std::lock_guard lock(agent_mu_);
    if (!agent_->start()) {
      say("ostrevan-chaos: cannot start " + settings_.agent_binary);
      return false;
    }
    agent_pid_ = agent_->pid();
  }
  sampler_ = std::thread([this] { sampleMemory(); });
  if (!printAgain()) {
    say("ostrevan-chaos: the agent did not print on a sound relay; see " + folder_ + "/agent.log");
    return false;
  }
  return measureIdle();
}

// The link up and quiet: the median of a few samples after a job has gone through.
bool HostileSoak::measureIdle() {
  std::this_thread::sleep_for(2s);
  std::vector<RssFigure> samples;
  for (int k = 0; k < 5; ++k) {
    std::this_thread::sleep_for(200ms);
    std::lock_guard lock(agent_mu_);
    if (const std::optional<RssFigure> figure = readRss(agent_pid_)) {
      samples.push_back(*figure);
    }
  }
  if (samples.size() < 3) {
    say("ostrevan-chaos: cannot read the agent's memory in /proc");
    return false;
  }
  std::sort(samples.begin(), samples.end(),
            [](const RssFigure& a, const RssFigure& b) { return a.vm_rss_kb < b.vm_rss_kb; });
  std::lock_guard lock(agent_mu_);
  idle_ = samples[samples.size() / 2];
  idle_known_ = true;
  return true;
}

// The sampler's thread: the peak since the kind began, and the kill at the cap.
void HostileSoak::sampleMemory() {
  while (sampling_) {
    {
      std::lock_guard lock(agent_mu_);
      if (agent_pid_ > 0) {
        if (const std::optional<RssFigure> figure = readRss(agent_pid_)) {
          peak_.vm_rss_kb = std::max(peak_.vm_rss_kb, figure->vm_rss_kb);
          peak_.rss_anon_kb = std::max(peak_.rss_anon_kb, figure->rss_anon_kb);
          if (idle_known_ && figure->vm_rss_kb - idle_.vm_rss_kb > kRssCapKb && !capped_) {
            capped_ = true;
            ::kill(agent_pid_, SIGKILL);
          }
        }
      }
    }
    std::this_thread::sleep_for(kSampleInterval);
  }
}

// Restarts an agent that ended, by itself or killed at the memory cap.
void HostileSoak::watchAgent() {
  std::lock_guard lock(agent_mu_);
  const std::string how = agent_->endedBy();
  if (how.empty()) {
    return;
  }
  if (capped_) {
    capped_ = false;
    say(clockText() + "the agent was killed at " + megabytes(kRssCapKb) +
        " over its idle memory; started again");
  } else {
    ++crashes_;
    note("the agent ended by itself (" + how + ", last said \"" + agent_->lastLine() +
         "\"); started again");
  }
  agent_->start();
  agent_pid_ = agent_->pid();
}

// The user's Connect, when the link has ended (the agent's own close for a protocol error or
// a message too large ends it by design). A Connect while the link still runs is refused.
void HostileSoak::pressConnectIfDown() {
  if (Clock::now() - last_connect_press_ < kConnectPressInterval) {
    return;
  }
  last_connect_press_ = Clock::now();
  const std::string status = panelStatus(panel_port_);
  if (status == "error" || status == "stopped") {
    postPanelAction(panel_port_, "start", kPanelLimit);
  }
}

// A sound session, and one job printed on it; how long that took, or nothing.
std::optional<milliseconds> HostileSoak::printAgain() {
  const auto since = Clock::now();
  const std::string payload = "HOSTILE PRINT " + std::to_string(++jobs_sent_) + "\n";
  bool sent = false;
  while (Clock::now() - since < kBackLimit + kPrintLimit) {
    watchAgent();
    if (!sent) {
      pressConnectIfDown();
      sent = relay_->waitForSoundSession(200ms) && relay_->sendSoundJob(payload);
      continue;
    }
    {
      std::lock_guard lock(printed_mu_);
      if (printed_.contains(payload)) {
        return std::chrono::duration_cast<milliseconds>(Clock::now() - since);
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

void HostileSoak::runKind(HostileKind kind) {
  RssFigure before;
  {
    std::lock_guard lock(agent_mu_);
    peak_ = RssFigure{};
    before = readRss(agent_pid_).value_or(idle_);
  }
  const std::size_t connections_before = relay_->hostileSessions();
  relay_->behave(kind);
  // The kind's time runs from its first connection: the agent comes after the sound session's
  // close 1001 and its wait, or later while it still deals with the kind before.
  const auto first_by = Clock::now() + kBackLimit;
  while (relay_->hostileSessions() == connections_before && Clock::now() < first_by) {
    watchAgent();
    pressConnectIfDown();
    std::this_thread::sleep_for(20ms);
  }
  const auto flood_end = Clock::now() + flood_;
  while (Clock::now() < flood_end) {
    watchAgent();
    pressConnectIfDown();
    std::this_thread::sleep_for(100ms);
  }
  relay_->behave(std::nullopt);
  const std::optional<milliseconds> printed = printAgain();
  RssFigure peak;
  RssFigure idle;
  {
    std::lock_guard lock(agent_mu_);
    peak = peak_;
    idle = idle_;
  }
  KindRecord& record = records_[kind];
  ++record.times;
  record.connections += relay_->hostileSessions() - connections_before;
  const long over = peak.vm_rss_kb - idle.vm_rss_kb;
  const long anon_over = peak.rss_anon_kb - idle.rss_anon_kb;
  record.peak_rss_kb = std::max(record.peak_rss_kb, over);
  record.peak_anon_kb = std::max(record.peak_anon_kb, anon_over);
  const std::string name = hostileKindText(kind);
  say(clockText() + name + " for " + secondsText(flood_) + " (" +
      std::to_string(relay_->hostileSessions() - connections_before) + " connections): peak RSS " +
      megabytes(over) + " over idle (" + megabytes(peak.vm_rss_kb - before.vm_rss_kb) +
      " during the kind), anonymous " + megabytes(anon_over) +
      (printed ? "; printed again after " + secondsText(*printed) : "; NOT printed again"));
  if (over > kHostileRssTargetKb && settings_.memory_target) {
    note(name + ": the agent's memory grew by " + megabytes(over) + " (target " +
         megabytes(kHostileRssTargetKb) + ")");
  }
  if (!printed) {
    ++record.not_printed;
    note(name + ": a sound relay got no job printed within " +
         secondsText(kBackLimit + kPrintLimit));
    return;
  }
  record.slowest_print = std::max(record.slowest_print, *printed);
}

int HostileSoak::run() {
  if (!setUp()) {
    return 2;
  }
  say(clockText() + "agent printing on a sound relay; idle RSS " +
      megabytes(idle_.vm_rss_kb).substr(1) + " (anonymous " +
      megabytes(idle_.rss_anon_kb).substr(1) +
      "); relay on 127.0.0.1:" + std::to_string(relay_->port()) + ", folder " + folder_);
  std::vector<HostileKind> first_round(kHostileKinds.begin(), kHostileKinds.end());
  if (settings_.minutes >= 5) {
    std::shuffle(first_round.begin(), first_round.end(), random_);
  }
  const auto end = began_ + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double, std::ratio<60>>(settings_.minutes));
  std::size_t turn = 0;
  while (Clock::now() < end || turn < first_round.size()) {
    const HostileKind kind = turn < first_round.size()
                                 ? first_round[turn]
                                 : kHostileKinds[std::uniform_int_distribution<std::size_t>(
                                       0, kHostileKinds.size() - 1)(random_)];
    ++turn;
    runKind(kind);
  }
  AgentProcess::Interrupted ended;
  {
    std::lock_guard lock(agent_mu_);
    ended = agent_->interrupt(kInterruptLimit);
    agent_pid_ = -1;
  }
  if (!ended.in_time || ended.how != "exit status 0") {
    note("at the end the interrupt gave " + ended.how + (ended.in_time ? "" : " (killed)"));
    ++other_findings_;
  }
  return report();
}

int HostileSoak::report() {
  say("");
  std::string peaks;
  std::size_t over_target = 0;
  std::size_t not_printed = 0;
  std::string not_run;
  for (const auto& [kind, record] : records_) {
    const std::size_t printed = record.times - record.not_printed;
    say("kind " + hostileKindText(kind) + ": " + std::to_string(record.times) + " times, " +
        std::to_string(record.connections) + " connections, peak RSS " +
        megabytes(record.peak_rss_kb) + " (anonymous " + megabytes(record.peak_anon_kb) +
        ") over idle, " +
        (printed > 0 ? "printed again at worst after " + secondsText(record.slowest_print) : "") +
        (record.not_printed > 0 ? (printed > 0 ? ", " : "") + std::string("not printed again ") +
                                      std::to_string(record.not_printed) + " times"
                                : ""));
    // The agent never came to this kind (still busy with the one before): it was not tried.
    if (record.connections == 0) {
      not_run += (not_run.empty() ? "" : ",") + hostileKindText(kind);
    }
    over_target += record.peak_rss_kb > kHostileRssTargetKb && settings_.memory_target ? 1 : 0;
    not_printed += record.not_printed;
    peaks += " " + hostileKindText(kind) + "=" + megabytes(record.peak_rss_kb);
  }
  say("agent console: " + folder_ + "/agent.log");
  const bool clean = other_findings_ == 0 && crashes_ == 0 && over_target == 0 &&
                     not_printed == 0 && not_run.empty() && records_.size() == kHostileKinds.size();
  std::array<char, 200> head{};
  std::snprintf(head.data(), head.size(),
                "HOSTILE %s seed=%llu minutes=%g flood=%gs kinds=%zu idle-rss=%.1fMB "
                "target=%s ",
                clean ? "PASS" : "FAIL", static_cast<unsigned long long>(settings_.seed),
                settings_.minutes, static_cast<double>(flood_.count()) / 1000.0, records_.size(),
                static_cast<double>(idle_.vm_rss_kb) / 1024.0,
                settings_.memory_target ? megabytes(kHostileRssTargetKb).c_str() : "none");
  say(std::string(head.data()) + "crashes=" + std::to_string(crashes_) +
      " over-target=" + std::to_string(over_target) +
      " not-printed=" + std::to_string(not_printed) + " other=" + std::to_string(other_findings_) +
      (not_run.empty() ? "" : " not-run=" + not_run) + " peak:" + peaks);
  return clean ? 0 : 1;
}

} // namespace

int runHostileSoak(const HostileSettings& settings) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string folder_template = "/tmp/ostrevan-hostile-XXXXXX";
  if (::mkdtemp(folder_template.data()) == nullptr) {
    say("ostrevan-chaos: cannot make a folder in /tmp");
    return 2;
  }
  const std::string folder = folder_template;
  int status = 2;
  {
    HostileSoak soak(settings, folder);
    status = soak.run();
  }
  if (status == 0 && !settings.keep_folder) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  return status;
}
