// The relay of the chaos soak: answers the agent's connections on loopback, confirms its
// authentication, writes print jobs (for network printers and a local queue) on the live
// session until it sees the agent's close, and on request ends the session (1001, 1012, a
// dropped or reset connection), refuses connections or accepts them and answers nothing. A
// write that fails ends its session: what follows it would land in a broken stream.
#pragma once

#include "chaos/chaos_ledger.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

class RelaySession;
class TestRelay;

enum class RelayFault { close_1001, close_1012, drop, reset };
std::string relayFaultText(RelayFault fault);

enum class RelayMode { serving, refusing, silent };

class ChaosRelay {
public:
  struct Options {
    std::vector<std::string> printer_sockets; // by printer index; empty for the local printer
    std::optional<int> local_printer;         // the printer behind `local_queue`
    std::string local_queue;
    std::uint64_t seed = 1;
    std::chrono::microseconds mean_job_interval{20000};
  };
  ChaosRelay(ChaosLedger& ledger, Options options);
  ~ChaosRelay();
  ChaosRelay(const ChaosRelay&) = delete;
  ChaosRelay& operator=(const ChaosRelay&) = delete;

  bool ok() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }

  void setMode(RelayMode mode);
  // Ends the connections that a silent relay holds unanswered, as a relay that comes back does.
  void dropHeldConnections();
  // Jobs every millisecond or so, until the live session ends: what an agent may be given right
  // up to its interrupt or a Disconnect.
  void burst();
  // No more jobs at all (the soak's end).
  void stopJobs();
  // How the next session that the agent closes ended, for the ledger ("interrupt", ...).
  void expectAgentClose(const std::string& label);

  // The newest session the agent authenticated on that is still open and not closing; 0 when
  // none.
  std::uint64_t liveSession() const;
  // Waits until a session newer than `after` is live; its id, or nothing past the limit.
  std::optional<std::uint64_t> waitForLiveSessionAfter(std::uint64_t after,
                                                       std::chrono::milliseconds limit) const;
  // Waits until session `id` is no longer live; false past the limit.
  bool waitUntilGone(std::uint64_t id, std::chrono::milliseconds limit) const;
  // Runs a fault on the live session; false when none was live or it was not taken in time.
  bool inject(RelayFault fault);
  // The close code of the agent's last close frame (0 before any).
  int lastAgentCloseCode() const;
  // Sessions authenticated while another was still live.
  std::size_t overlappingSessions() const;

private:
  struct Session;
  void acceptLoop();
  void runSession(const std::shared_ptr<Session>& session);
  void endSession(Session& session, const std::string& how);
  std::chrono::microseconds nextInterval(std::mt19937_64& random) const;
  bool writeJob(Session& session, std::mt19937_64& random);
  void writeFailed(Session& session);
  bool handleFrame(Session& session, int opcode, const std::string& payload);
  void runFault(Session& session, RelayFault fault);

  ChaosLedger& ledger_;
  Options options_;
  std::uint16_t port_ = 0;
  std::unique_ptr<TestRelay> listener_;
  std::thread acceptor_;
  std::atomic<bool> ending_{false};
  std::atomic<bool> drop_held_{false};

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  RelayMode mode_ = RelayMode::serving;
  bool jobs_stopped_ = false;
  bool burst_ = false;
  std::string agent_close_label_ = "agent closed";
  std::uint64_t next_session_id_ = 1;
  std::uint64_t live_ = 0;
  std::optional<RelayFault> pending_fault_;
  std::uint64_t pending_for_ = 0;
  int last_agent_close_code_ = 0;
  std::size_t overlapping_ = 0;
  struct SessionThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<SessionThread> session_threads_; // the acceptor's own
};
