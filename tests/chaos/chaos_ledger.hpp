// The soak's bookkeeping: every job the relay wrote, whether it counts (it was written before the
// relay saw the agent's close), where each one arrived, and what went wrong with them.
#pragma once

#include "chaos/chaos_job.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

class ChaosLedger {
public:
  explicit ChaosLedger(int printers);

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

  std::size_t undelivered() const;

  struct Tally {
    std::size_t written = 0;   // jobs written whole
    std::size_t counted = 0;   // of those, written before the relay saw the agent's close
    std::size_t delivered = 0; // distinct counted jobs that arrived whole
    std::size_t lost = 0;
    std::size_t duplicated = 0;
    std::size_t out_of_order = 0;
    std::size_t wrong_printer = 0;
    std::size_t damaged = 0; // connections whose bytes were not one whole job
    std::map<std::string, std::size_t> lost_by_end; // by how their session ended
  };
  Tally tally() const;
  // One line per lost job (at most `limit`), for the report.
  std::vector<std::string> lostJobs(std::size_t limit) const;

private:
  struct Job {
    std::uint64_t session = 0;
    bool counted = true;
    int arrivals = 0;
  };
  struct Printer {
    std::uint64_t next_seq = 1;
    std::map<std::uint64_t, Job> jobs;
    std::uint64_t highest_arrived = 0;
    std::size_t undelivered = 0; // counted jobs not yet arrived
  };

  mutable std::mutex mu_;
  std::vector<Printer> printers_;
  std::map<std::uint64_t, std::string> session_end_;
  std::size_t written_ = 0;
  std::size_t duplicated_ = 0;
  std::size_t out_of_order_ = 0;
  std::size_t wrong_printer_ = 0;
  std::size_t damaged_ = 0;
};
