// The soak's bookkeeping: every job the relay wrote, whether it counts (it was written before the
// relay saw the agent's close, and was not still unread when the agent was killed), where each
// one arrived, and what went wrong with them. The job table grows by one small entry per job
// (about 100 000 in a 30-minute soak).
#pragma once

#include "chaos/chaos_job.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

class ChaosLedger {
public:
  // Longer than a job can take from the relay's write to a kept-job file: read within
  // milliseconds (a second or so behind an lpr on a loaded machine), refused at once by a printer
  // that is off, written by the spool writer.
  static constexpr std::chrono::seconds kCrashWindow{10};
  // A job cut by a printer is kept and on disk well within this.
  static constexpr std::chrono::seconds kKeptAfterCut{2};

  // `printers` printers; the one at `local_printer` (if any) sits behind the local print queue
  // and gets fewer jobs, since each one goes through lpr and the scheduler.
  ChaosLedger(int printers, std::optional<int> local_printer);

  // Picks a printer and the next sequence number for a job about to be written on `session`.
  // Nothing while every printer already has too many jobs on the way: the agent keeps at most
  // 500 for printers that are off and drops the oldest past that, which is no fault.
  std::optional<ChaosJobId> nextJob(std::mt19937_64& random, std::uint64_t session);
  // The write of a job failed: it never fully reached the agent and does not count.
  void unsent(ChaosJobId id);
  // What a printer received on one connection.
  void arrived(int printer, std::string_view bytes);
  // How a session ended ("close 1001", "interrupt", ...): lost jobs are told by it.
  void sessionEnded(std::uint64_t session, const std::string& how);
  // Jobs written from now on belong to the steady phase (no agent restarts) or not.
  void setSteadyPhase(bool steady);

  // The agent was killed at `killed`; `on_disk` are the jobs its kept-job folder held then. A
  // counted job that has not arrived is kept at the kill when it is on disk, and must arrive once
  // after the next start. One that is not on disk and was written less than kCrashWindow before
  // the kill was still unread in the socket, in the agent's hands or on its way to the disk: it
  // is lost by the nature of a crash and no longer counts, unless a printer cut it more than
  // kKeptAfterCut before the kill (it should have been kept by then). Any other should have been
  // on disk: it stays counted, and lost if it never arrives. A job that had already arrived but
  // was still on disk (its file not yet removed) may arrive once more.
  struct Crash {
    std::size_t kept = 0;          // counted jobs on disk, not yet arrived
    std::size_t lost_by_crash = 0; // counted jobs neither arrived nor on disk
  };
  Crash crashed(const std::vector<ChaosJobId>& on_disk,
                std::chrono::steady_clock::time_point killed);

  std::size_t undelivered() const;
  // How many of `jobs` have arrived whole.
  std::size_t arrivedAmong(const std::vector<ChaosJobId>& jobs) const;

  struct Tally {
    std::size_t written = 0;   // jobs written whole
    std::size_t counted = 0;   // of those, the ones that must arrive
    std::size_t delivered = 0; // distinct counted jobs that arrived whole
    std::size_t local = 0;     // counted jobs for the local queue
    std::size_t lost = 0;
    std::size_t lost_in_steady = 0; // of the lost, written in the steady phase
    std::size_t duplicated = 0;     // a whole copy, or the start of one, after a whole copy
    std::size_t out_of_order = 0;
    std::size_t wrong_printer = 0;
    std::size_t damaged = 0;      // connections whose bytes were neither a job nor its beginning
    std::size_t cut = 0;          // jobs cut short that then arrived whole (printed again)
    std::size_t kept_at_kill = 0; // counted jobs on disk at a kill
    std::size_t lost_by_crash = 0;
    std::size_t reprinted_after_kill = 0;   // whole second copies of jobs on disk at a kill
    std::size_t reprinted_by_scheduler = 0; // copies the print scheduler printed again itself
    std::map<std::string, std::size_t> lost_by_end; // by how their session ended
  };
  Tally tally() const;
  // One line per lost job (at most `limit`), for the report.
  std::vector<std::string> lostJobs(std::size_t limit) const;
  // One line per duplicated copy, as it arrived (the first kMaxDuplicateLines), but those the
  // scheduler printed itself.
  std::vector<std::string> duplicateLines() const;

  // The jobs for `printer` that arrived whole more than once, and how many whole copies each.
  std::vector<std::pair<ChaosJobId, int>> repeatedArrivals(int printer) const;
  // `copies` of job `id`'s repeated copies were the print scheduler printing a job of its own
  // again (it starts a job that it was printing when it stopped once more after its restart):
  // they are no duplicates of the agent's.
  void reprintedByScheduler(ChaosJobId id, int copies);

private:
  struct Job {
    std::uint64_t session = 0;
    std::chrono::steady_clock::time_point written{};
    bool counted = true;
    bool steady = false;
    bool kept_at_kill = false;
    bool lost_by_crash = false;
    bool may_reprint = false; // arrived, yet still on disk at a kill
    int arrivals = 0;         // whole copies
    int duplicates = 0;       // copies counted as duplicated
    int excused = 0;          // of those, copies the print scheduler made itself
    int cut_before = 0;       // cut copies before the first whole one
    std::chrono::steady_clock::time_point first_cut_at{};
  };
  struct Printer {
    std::uint64_t next_seq = 1;
    std::map<std::uint64_t, Job> jobs;
    std::uint64_t highest_arrived = 0;
    std::size_t undelivered = 0; // counted jobs not yet arrived
  };

  std::size_t capFor(std::size_t printer) const;
  void arrivedWhole(ChaosJobId id);
  void arrivedCut(ChaosJobId id);
  void duplicated(ChaosJobId id, Job& job, const char* copy);

  std::optional<int> local_printer_;
  mutable std::mutex mu_;
  std::vector<Printer> printers_;
  std::map<std::uint64_t, std::string> session_end_;
  bool steady_ = false;
  std::size_t written_ = 0;
  std::size_t duplicated_ = 0;
  std::size_t out_of_order_ = 0;
  std::size_t wrong_printer_ = 0;
  std::size_t damaged_ = 0;
  std::size_t reprinted_after_kill_ = 0;
  std::size_t reprinted_by_scheduler_ = 0;
  static constexpr std::size_t kMaxDuplicateLines = 20;
  std::vector<std::pair<ChaosJobId, std::string>> duplicate_lines_;
};
