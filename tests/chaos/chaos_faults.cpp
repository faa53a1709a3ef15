// Each fault of the chaos soak, what is done when the link stays down after one, and the
// printers' switching in the background.
#include "chaos/chaos_course.hpp"
#include "chaos/kept_folder.hpp"
#include "chaos/orphans.hpp"
#include "chaos/panel_client.hpp"

#include <algorithm>
#include <filesystem>
#include <thread>

namespace chaos {

using namespace std::chrono_literals;

namespace {

// A Disconnect answers after the close wait.
constexpr auto kPanelLimit = 15s;
// A printer that is off refuses at once: its jobs are kept within moments.
constexpr auto kKeptJobLimit = 10s;
// The relay sees a killed agent's connection end at once, unless an lpr holds it a little.
constexpr auto kGoneLimit = 10s;
// An lpr and the scheduler finish a job within moments.
constexpr auto kOrphanLimit = 10s;

} // namespace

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

// The agent is killed while jobs wait on disk for a printer that is off. Returns the moment it
// is started again.
Clock::time_point Soak::killAgent(std::string& detail) {
  int printer = -1;
  {
    std::lock_guard lock(printers_mu_);
    printer = switcher_off_;
  }
  kill_aftermath_ = KillAftermath{};
  if (printer < 0) {
    printer = std::uniform_int_distribution<int>(0, kNetworkPrinters - 1)(random_);
    if (!printers_[static_cast<std::size_t>(printer)]->switchOff(false)) {
      note("kill-9: a test printer could not be switched off");
    }
    kill_aftermath_.printer_to_switch_on = printer;
  }
  const std::string spool = folder_ + "/spool";
  const auto keptForPrinter = [&] {
    const std::vector<ChaosJobId> jobs = readKeptFolder(spool).jobs;
    return std::any_of(jobs.begin(), jobs.end(),
                       [&](const ChaosJobId& id) { return id.printer == printer; });
  };
  const auto kept_by = Clock::now() + kKeptJobLimit;
  while (!keptForPrinter() && Clock::now() < kept_by) {
    sleepWatching(100ms);
  }
  relay_->expectAgentClose("kill -9");
  const std::uint64_t session = relay_->liveSession();
  agent_->kill();
  const Clock::time_point killed = Clock::now();
  // From here on nothing the relay writes reaches the agent, and nothing changes on disk.
  if (session != 0 && !relay_->waitUntilGone(session, kGoneLimit)) {
    note("kill-9: the relay still had a live session 10 s after the kill");
  }
  // An lpr of the killed agent may still be handing a kept job to the scheduler: once it and
  // the scheduler are done, that job has arrived, and its file on disk is one whose removal the
  // kill prevented. A network printer has read what the dead agent's socket held by then too.
  if (!reapOrphans({cups_->pid()}, kOrphanLimit)) {
    note("kill-9: a process of the killed agent was still running 10 s after the kill");
  }
  if (!cups_->waitIdle(kOrphanLimit)) {
    note("kill-9: the scheduler still held jobs 10 s after the kill");
  }
  const KeptFolder kept = readKeptFolder(spool);
  const ChaosLedger::Crash crash = ledger_.crashed(kept.jobs, killed);
  kill_aftermath_.leftovers = kept.temporary;
  if (const std::string torn = plantTornWrite(spool); !torn.empty()) {
    kill_aftermath_.leftovers.push_back(torn);
  }
  for (const std::string& name : kept.unreadable) {
    note("kill-9: a kept-job file holds no whole soak job: spool/" + name);
  }
  detail = " with " + std::to_string(crash.kept) + " jobs kept on disk for printer " +
           std::to_string(printer) + " and others (" + std::to_string(crash.lost_by_crash) +
           " not yet kept: lost by the crash)";
  const Clock::time_point restarted = Clock::now();
  agent_->start();
  return restarted;
}

// Once the agent is back: its load removed what the crash left half-written.
void Soak::afterKill() {
  const std::string spool = folder_ + "/spool/";
  for (const std::string& name : kill_aftermath_.leftovers) {
    if (std::filesystem::exists(spool + name)) {
      note("kill-9: the temporary file spool/" + name + " was still there after the next start");
    }
  }
  if (kill_aftermath_.printer_to_switch_on >= 0) {
    sleepWatching(randomMillis(random_, 500ms, 3s));
    if (!printers_[static_cast<std::size_t>(kill_aftermath_.printer_to_switch_on)]->switchOn()) {
      note("kill-9: a test printer could not be switched on again");
    }
  }
  kill_aftermath_ = KillAftermath{};
}

// The local print scheduler goes away for a while; the local jobs of that while must be kept
// and printed once it is back. False when it could not be started again.
bool Soak::stopScheduler(std::string& detail, milliseconds& back) {
  const milliseconds lasting =
      long_run_ ? randomMillis(random_, 3s, 60s) : randomMillis(random_, 1s, 3s);
  cups_->stop();
  sleepWatching(lasting);
  const auto starting = Clock::now();
  const std::string error = cups_->start();
  back = std::chrono::duration_cast<milliseconds>(Clock::now() - starting);
  detail = " stopped for " + secondsText(lasting);
  if (!error.empty()) {
    note("scheduler: " + error + "; the soak ends here");
    gave_up_ = true;
    return false;
  }
  return true;
}

// The network printer that received a job last (one without kept jobs waiting, most likely)
// loses power while it prints: the job in hand is cut, connections waiting are reset. The agent
// must keep the cut job and print it again in full once the printer is back.
void Soak::cutPower(std::string& detail) {
  int switched_off = -1;
  {
    std::lock_guard lock(printers_mu_);
    switched_off = switcher_off_;
  }
  int printer = -1;
  for (int p = 0; p < kNetworkPrinters; ++p) {
    if (p != switched_off &&
        (printer < 0 || printers_[static_cast<std::size_t>(p)]->lastJobAt() >
                            printers_[static_cast<std::size_t>(printer)]->lastJobAt())) {
      printer = p;
    }
  }
  ChaosPrinter& chosen = *printers_[static_cast<std::size_t>(printer)];
  const std::size_t cut_before = chosen.jobsCut();
  if (!chosen.switchOff(true)) {
    note("power-cut: a test printer could not be switched off");
    return;
  }
  const milliseconds lasting =
      long_run_ ? randomMillis(random_, 3s, 60s) : randomMillis(random_, 1s, 3s);
  sleepWatching(lasting);
  if (!chosen.switchOn()) {
    note("power-cut: a test printer could not be switched on again");
  }
  detail = " of printer " + std::to_string(printer) + " for " + secondsText(lasting) +
           (chosen.jobsCut() > cut_before ? ", a job cut" : ", no job came to cut");
}

// One fault; false when the link could not be brought back at all.
bool Soak::runFault(LinkFault fault) {
  const std::uint64_t before = relay_->liveSession();
  const std::string name = linkFaultText(fault);
  std::string detail;
  Clock::time_point since = Clock::now();
  bool measured_from_now = true;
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
    if (!long_run_) {
      // A long run lets the agent's open run into its 30 s limit; a short one has no time.
      relay_->dropHeldConnections();
    }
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
    measured_from_now = false;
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
    measured_from_now = false;
    break;
  }
  case LinkFault::disconnect_connect:
    relay_->expectAgentClose("disconnect+connect");
    relay_->burst();
    std::this_thread::sleep_for(randomMillis(random_, 50ms, 400ms));
    pressTogether();
    // Whichever of the two came last, the user's last word is Connect.
    postPanelAction(panel_port_, "start", kPanelLimit);
    measured_from_now = false;
    break;
  case LinkFault::killed:
    since = killAgent(detail);
    measured_from_now = false;
    break;
  case LinkFault::power_cut: {
    // The link is not touched: nothing to come back.
    cutPower(detail);
    ++faults_;
    ++records_[fault].times;
    say(clockText() + name + detail);
    return true;
  }
  case LinkFault::scheduler: {
    // The link is not touched: "back" is the scheduler answering again.
    milliseconds back{0};
    const bool started = stopScheduler(detail, back);
    ++faults_;
    RecoveryRecord& record = records_[fault];
    ++record.times;
    record.slowest = std::max(record.slowest, back);
    say(clockText() + name + detail + ": answering again in " + secondsText(back));
    return started;
  }
  }
  if (measured_from_now) {
    since = Clock::now();
  }
  ++faults_;
  RecoveryRecord& record = records_[fault];
  ++record.times;
  const std::optional<milliseconds> back = waitBack(before, since);
  if (const std::size_t overlapping = relay_->overlappingSessions();
      overlapping > overlapping_seen_) {
    overlapping_seen_ = overlapping;
    note(name + ": two sessions were authenticated at once (two connect loops)");
  }
  if (back) {
    record.slowest = std::max(record.slowest, *back);
    say(clockText() + name + detail + ": back in " + secondsText(*back));
    if (fault == LinkFault::killed) {
      afterKill();
    }
    return true;
  }
  ++record.not_back;
  note(name + detail + ": the link was not back within 70 s (panel shows \"" +
       panelStatus(panel_port_) + "\")");
  const bool recovered = remedy();
  if (fault == LinkFault::killed && recovered) {
    afterKill();
  }
  return recovered;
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

// One network printer at a time goes off for a while, never long enough for its kept jobs to
// expire; half of the switch-offs cut the job in hand. The local queue's printer stays on: the
// scheduler's own retries would only slow the soak.
void Soak::switchPrinters(Clock::time_point end, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::unique_lock lock(printers_mu_);
  while (!printers_done_) {
    const milliseconds gap =
        long_run_ ? randomMillis(random, 3s, 30s) : randomMillis(random, 2s, 6s);
    if (printers_changed_.wait_for(lock, gap, [&] { return printers_done_; }) ||
        Clock::now() >= end) {
      return;
    }
    const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
    const milliseconds lasting =
        std::min(left, long_run_ ? randomMillis(random, 3s, 90s) : randomMillis(random, 2s, 8s));
    const int index = std::uniform_int_distribution<int>(0, kNetworkPrinters - 1)(random);
    const bool cut = std::bernoulli_distribution(0.5)(random);
    ChaosPrinter& printer = *printers_[static_cast<std::size_t>(index)];
    switcher_off_ = index;
    lock.unlock();
    const bool off = printer.switchOff(cut);
    lock.lock();
    if (!off) {
      switcher_off_ = -1;
      lock.unlock();
      note("a test printer could not be switched off");
      lock.lock();
      continue;
    }
    ++printer_switches_;
    longest_off_ = std::max(longest_off_, lasting);
    printers_changed_.wait_for(lock, lasting, [&] { return printers_done_; });
    switcher_off_ = -1;
    lock.unlock();
    const bool on = printer.switchOn();
    lock.lock();
    if (!on) {
      lock.unlock();
      note("a test printer could not be switched on again");
      return;
    }
  }
}

} // namespace chaos
