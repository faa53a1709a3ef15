// The chaos soak's course, shared by its two files: chaos_soak.cpp sets it up, runs it and sums
// it up; chaos_faults.cpp brings on each fault and the printers' switching.
#pragma once

#include "chaos/agent_process.hpp"
#include "chaos/chaos_ledger.hpp"
#include "chaos/chaos_printer.hpp"
#include "chaos/chaos_relay.hpp"
#include "chaos/chaos_soak.hpp"
#include "chaos/link_fault.hpp"
#include "chaos/private_cups.hpp"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace chaos {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Printers 0 to 3 are network printers; printer 4 sits behind the local print queue.
constexpr int kNetworkPrinters = 4;
constexpr int kLocalPrinter = 4;
constexpr int kPrinters = 5;
constexpr const char* kLocalQueue = "chaos-local";
// The close wait (5 s), the job in hand's 10 s after an interrupt, and the way out.
constexpr std::chrono::seconds kInterruptLimit{15};

void say(const std::string& line);
std::string secondsText(milliseconds duration);
milliseconds randomMillis(std::mt19937_64& random, milliseconds low, milliseconds high);

class Soak {
public:
  Soak(const ChaosSettings& settings, std::string folder);
  ~Soak();

  int run();

private:
  // chaos_soak.cpp
  bool setUp();
  void writeConfiguration() const;
  bool agentAlive();
  void sleepWatching(milliseconds duration);
  std::optional<milliseconds> waitBack(std::uint64_t after, Clock::time_point since);
  std::vector<LinkFault> firstRound();
  LinkFault nextFault(std::size_t& turn, const std::vector<LinkFault>& first_round, bool steady);
  void drain();
  void checkSpoolAtEnd();
  void excuseSchedulerReprints();
  int report();
  void note(const std::string& finding);
  std::string clockText() const;

  // chaos_faults.cpp
  bool runFault(LinkFault fault);
  void pressTogether();
  bool remedy();
  Clock::time_point killAgent(std::string& detail);
  void afterKill();
  bool stopScheduler(std::string& detail, milliseconds& back);
  void cutPower(std::string& detail);
  void switchPrinters(Clock::time_point end, std::uint64_t seed);

  ChaosSettings settings_;
  std::string folder_;
  ChaosLedger ledger_;
  std::mt19937_64 random_;
  bool long_run_;
  double steady_minutes_;
  Clock::time_point began_ = Clock::now();
  std::vector<std::unique_ptr<ChaosPrinter>> printers_;
  std::unique_ptr<PrivateCups> cups_;
  std::unique_ptr<ChaosRelay> relay_;
  std::unique_ptr<AgentProcess> agent_;
  std::uint16_t panel_port_ = 0;

  std::map<LinkFault, RecoveryRecord> records_;
  std::size_t faults_ = 0;
  std::size_t crashes_ = 0;
  std::size_t overlapping_seen_ = 0; // the relay's count of overlapping sessions, as last seen
  std::mutex findings_mu_;           // the printer switcher notes findings too
  std::vector<std::string> findings_;
  bool gave_up_ = false;

  // The kill-9 fault: what it left to check once the agent is back.
  struct KillAftermath {
    std::vector<std::string> leftovers; // temporary files that the next load must remove
    int printer_to_switch_on = -1;      // a printer the fault itself switched off
  };
  KillAftermath kill_aftermath_;

  std::mutex printers_mu_;
  std::condition_variable printers_changed_;
  bool printers_done_ = false;
  int switcher_off_ = -1; // the printer the switcher holds off, if any
  std::size_t printer_switches_ = 0;
  milliseconds longest_off_{0};
};

} // namespace chaos
