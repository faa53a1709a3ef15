// The ledger under one lock: the relay's session threads write to it and the printers' threads
// report to it at the same time.
#include "chaos/chaos_ledger.hpp"

namespace {

// Far below the agent's 500 kept jobs, so that no job is ever dropped for room.
constexpr std::size_t kMaxUndeliveredPerPrinter = 150;
constexpr std::size_t kMaxUndelivered = 350;

} // namespace

ChaosLedger::ChaosLedger(int printers) : printers_(static_cast<std::size_t>(printers)) {}

std::optional<ChaosJobId> ChaosLedger::nextJob(std::mt19937_64& random, std::uint64_t session) {
  std::lock_guard lock(mu_);
  std::size_t total = 0;
  std::vector<int> open;
  for (std::size_t p = 0; p < printers_.size(); ++p) {
    total += printers_[p].undelivered;
    if (printers_[p].undelivered < kMaxUndeliveredPerPrinter) {
      open.push_back(static_cast<int>(p));
    }
  }
  if (open.empty() || total >= kMaxUndelivered) {
    return std::nullopt;
  }
  const int printer = open[std::uniform_int_distribution<std::size_t>(0, open.size() - 1)(random)];
  Printer& chosen = printers_[static_cast<std::size_t>(printer)];
  const std::uint64_t seq = chosen.next_seq++;
  chosen.jobs[seq] = Job{.session = session};
  ++chosen.undelivered;
  ++written_;
  return ChaosJobId{printer, seq};
}

void ChaosLedger::unsent(ChaosJobId id) {
  std::lock_guard lock(mu_);
  Printer& printer = printers_[static_cast<std::size_t>(id.printer)];
  Job& job = printer.jobs[id.seq];
  if (job.counted && job.arrivals == 0) {
    --printer.undelivered;
  }
  job.counted = false;
  --written_;
}

void ChaosLedger::arrived(int printer_index, std::string_view bytes) {
  const std::optional<ChaosJobId> id = parseChaosJob(bytes);
  std::lock_guard lock(mu_);
  if (!id) {
    ++damaged_;
    return;
  }
  if (id->printer != printer_index) {
    ++wrong_printer_;
  }
  if (id->printer < 0 || static_cast<std::size_t>(id->printer) >= printers_.size()) {
    return;
  }
  Printer& printer = printers_[static_cast<std::size_t>(id->printer)];
  const auto found = printer.jobs.find(id->seq);
  if (found == printer.jobs.end()) {
    ++damaged_; // a job nobody wrote
    return;
  }
  Job& job = found->second;
  if (++job.arrivals > 1) {
    ++duplicated_;
    return;
  }
  if (job.counted) {
    --printer.undelivered;
  }
  if (id->seq < printer.highest_arrived) {
    ++out_of_order_;
  }
  printer.highest_arrived = std::max(printer.highest_arrived, id->seq);
}

void ChaosLedger::sessionEnded(std::uint64_t session, const std::string& how) {
  std::lock_guard lock(mu_);
  session_end_.emplace(session, how);
}

std::size_t ChaosLedger::undelivered() const {
  std::lock_guard lock(mu_);
  std::size_t total = 0;
  for (const Printer& printer : printers_) {
    total += printer.undelivered;
  }
  return total;
}

ChaosLedger::Tally ChaosLedger::tally() const {
  std::lock_guard lock(mu_);
  Tally tally;
  tally.written = written_;
  tally.duplicated = duplicated_;
  tally.out_of_order = out_of_order_;
  tally.wrong_printer = wrong_printer_;
  tally.damaged = damaged_;
  for (const Printer& printer : printers_) {
    for (const auto& [seq, job] : printer.jobs) {
      if (!job.counted) {
        continue;
      }
      ++tally.counted;
      if (job.arrivals > 0) {
        ++tally.delivered;
        continue;
      }
      ++tally.lost;
      const auto end = session_end_.find(job.session);
      ++tally.lost_by_end[end == session_end_.end() ? "open session" : end->second];
    }
  }
  return tally;
}

std::vector<std::string> ChaosLedger::lostJobs(std::size_t limit) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> lines;
  for (std::size_t p = 0; p < printers_.size(); ++p) {
    for (const auto& [seq, job] : printers_[p].jobs) {
      if (!job.counted || job.arrivals > 0) {
        continue;
      }
      if (lines.size() == limit) {
        return lines;
      }
      const auto end = session_end_.find(job.session);
      lines.push_back("lost: printer " + std::to_string(p) + " seq " + std::to_string(seq) +
                      ", written on session " + std::to_string(job.session) + " (ended by " +
                      (end == session_end_.end() ? "nothing yet" : end->second) + ")");
    }
  }
  return lines;
}
