// The ledger under one lock: the relay's session threads write to it and the printers' threads
// report to it at the same time.
#include "chaos/chaos_ledger.hpp"

#include <set>

namespace {

// Far below the agent's 500 kept jobs, so that no job is ever dropped for room.
constexpr std::size_t kMaxUndeliveredPerPrinter = 150;
// Three full network printers would hold 3 * 150 = 450 jobs, so this total stops them first; two
// stop at their own caps, at 300.
constexpr std::size_t kMaxUndelivered = 350;
// Each local job is an lpr run and a job of the scheduler: fewer of them, and fewer waiting.
constexpr std::size_t kMaxUndeliveredLocal = 40;
// The local queue's chance of the next job while a network printer also has room.
constexpr double kLocalShare = 0.1;

} // namespace

ChaosLedger::ChaosLedger(int printers, std::optional<int> local_printer)
    : local_printer_(local_printer), printers_(static_cast<std::size_t>(printers)) {}

std::size_t ChaosLedger::capFor(std::size_t printer) const {
  return local_printer_ && static_cast<std::size_t>(*local_printer_) == printer
             ? kMaxUndeliveredLocal
             : kMaxUndeliveredPerPrinter;
}

// The job is entered in the table before the caller writes it, because it may reach a printer at
// once and arrived() takes a job without an entry for damage. If the write then fails, unsent()
// takes the booking back.
std::optional<ChaosJobId> ChaosLedger::nextJob(std::mt19937_64& random, std::uint64_t session) {
  std::lock_guard lock(mu_);
  std::size_t total = 0;
  std::vector<int> open;
  bool local_open = false;
  for (std::size_t p = 0; p < printers_.size(); ++p) {
    // Summed before the cap check, so that full printers count towards the total too.
    total += printers_[p].undelivered;
    if (printers_[p].undelivered >= capFor(p)) {
      continue;
    }
    if (local_printer_ && static_cast<std::size_t>(*local_printer_) == p) {
      local_open = true;
    } else {
      open.push_back(static_cast<int>(p));
    }
  }
  if (total >= kMaxUndelivered) {
    return std::nullopt;
  }
  int printer = -1;
  // With every network printer full, the local one takes the job without a draw; with both kinds
  // open it gets about one in ten.
  if (local_open && (open.empty() || std::bernoulli_distribution(kLocalShare)(random))) {
    printer = *local_printer_;
  } else if (!open.empty()) {
    printer = open[std::uniform_int_distribution<std::size_t>(0, open.size() - 1)(random)];
  } else {
    return std::nullopt;
  }
  Printer& chosen = printers_[static_cast<std::size_t>(printer)];
  // Numbers start at 1, above the initial highest_arrived of 0, and the number of an unsent job is
  // not given out again.
  const std::uint64_t seq = chosen.next_seq++;
  chosen.jobs[seq] =
      Job{.session = session, .written = std::chrono::steady_clock::now(), .steady = steady_};
  ++chosen.undelivered;
  ++written_;
  return ChaosJobId{printer, seq};
}

// The entry stays in the table, only no longer counted, so bytes of the job that reach a printer
// after all are still recognised.
void ChaosLedger::unsent(ChaosJobId id) {
  std::lock_guard lock(mu_);
  Printer& printer = printers_[static_cast<std::size_t>(id.printer)];
  Job& job = printer.jobs[id.seq];
  // An arrival or a crash may already have given the job's place back; taking it off twice would
  // wrap the unsigned count.
  if (job.counted && job.arrivals == 0) {
    --printer.undelivered;
  }
  job.counted = false;
  --written_;
}

void ChaosLedger::arrived(int printer_index, std::string_view bytes) {
  // Classified before taking the lock: it touches no shared state, and checking a long payload
  // would hold up the other threads.
  const ChaosArrival arrival = classifyChaosBytes(bytes);
  std::lock_guard lock(mu_);
  // The range is checked before the printer number is used as an index. The entry must exist
  // already, as the operator[] in arrivedCut and arrivedWhole would otherwise create a job nobody
  // wrote.
  if (arrival.kind == ChaosArrival::Kind::other || arrival.id.printer < 0 ||
      static_cast<std::size_t>(arrival.id.printer) >= printers_.size() ||
      !printers_[static_cast<std::size_t>(arrival.id.printer)].jobs.contains(arrival.id.seq)) {
    ++damaged_; // neither a job nor the beginning of one that anybody wrote
    return;
  }
  // A job at the wrong printer is still booked as arrived under the printer it was meant for, so
  // it does not show up as lost as well.
  if (arrival.id.printer != printer_index) {
    ++wrong_printer_;
  }
  if (arrival.kind == ChaosArrival::Kind::cut) {
    arrivedCut(arrival.id);
    return;
  }
  arrivedWhole(arrival.id);
}

// A copy cut short is printed again in full later; one that begins after a whole copy is a
// second print of a job that was done.
void ChaosLedger::arrivedCut(ChaosJobId id) {
  Job& job = printers_[static_cast<std::size_t>(id.printer)].jobs[id.seq];
  if (job.arrivals == 0) {
    // Only the first cut sets the time, from which crashed() judges whether the job should have
    // been on disk.
    if (job.cut_before++ == 0) {
      job.first_cut_at = std::chrono::steady_clock::now();
    }
  } else if (!job.may_reprint) {
    duplicated(id, job, "the beginning of a copy");
  }
}

// Needs mu_ held, as do arrivedCut and arrivedWhole. The counts go up before the limit on lines is
// checked, so they stay complete when no more lines are kept. The line tells what is known at this
// moment: a session still open reads "nothing yet" even if it ends later.
void ChaosLedger::duplicated(ChaosJobId id, Job& job, const char* copy) {
  ++duplicated_;
  ++job.duplicates;
  if (duplicate_lines_.size() == kMaxDuplicateLines) {
    return;
  }
  const auto end = session_end_.find(job.session);
  duplicate_lines_.emplace_back(
      id, std::string("duplicated: ") + copy + " of printer " + std::to_string(id.printer) +
              " seq " + std::to_string(id.seq) + " after a whole one; written on session " +
              std::to_string(job.session) + " (ended by " +
              (end == session_end_.end() ? "nothing yet" : end->second) + ")" +
              (job.kept_at_kill ? ", kept on disk at a kill" : "") +
              (job.lost_by_crash ? ", not on disk at a kill" : "") +
              (job.cut_before > 0 ? ", after a cut copy" : ""));
}

std::vector<std::string> ChaosLedger::duplicateLines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> lines;
  for (const auto& [id, line] : duplicate_lines_) {
    // Excuses are given after the line was recorded, so they are looked up at reading time.
    if (printers_[static_cast<std::size_t>(id.printer)].jobs.at(id.seq).excused == 0) {
      lines.push_back(line);
    }
  }
  return lines;
}

// Counts all whole copies, also a reprint allowed after a kill, in order of sequence number.
std::vector<std::pair<ChaosJobId, int>> ChaosLedger::repeatedArrivals(int printer) const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<ChaosJobId, int>> repeated;
  for (const auto& [seq, job] : printers_[static_cast<std::size_t>(printer)].jobs) {
    if (job.arrivals > 1) {
      repeated.emplace_back(ChaosJobId{printer, seq}, job.arrivals);
    }
  }
  return repeated;
}

void ChaosLedger::reprintedByScheduler(ChaosJobId id, int copies) {
  std::lock_guard lock(mu_);
  Job& job = printers_[static_cast<std::size_t>(id.printer)].jobs.at(id.seq);
  // No more copies are excused than are still held against the job: with 2 duplicates, 1 of them
  // excused, a call for 3 excuses 1. This also keeps duplicated_ from going below zero. at()
  // throws for a job that is not in the table.
  const int excused = std::min(copies, job.duplicates - job.excused);
  if (excused <= 0) {
    return;
  }
  job.excused += excused;
  duplicated_ -= static_cast<std::size_t>(excused);
  reprinted_by_scheduler_ += static_cast<std::size_t>(excused);
}

void ChaosLedger::arrivedWhole(ChaosJobId id) {
  Printer& printer = printers_[static_cast<std::size_t>(id.printer)];
  Job& job = printer.jobs[id.seq];
  // Only the first whole copy goes on to the bookkeeping below; later ones are either the allowed
  // reprint or duplicates.
  if (job.arrivals++ > 0) {
    if (job.may_reprint) {
      // One kill allows one whole reprint, so the next copy is a duplicate unless another kill
      // finds the job on disk again. A cut copy does not use the allowance up, since the whole one
      // is still to come.
      job.may_reprint = false;
      ++reprinted_after_kill_;
    } else {
      duplicated(id, job, "a whole copy");
    }
    return;
  }
  // A job that no longer counts gave its place back when it was written off.
  if (job.counted) {
    --printer.undelivered;
  }
  // For arrivals 1, 3, 2, 4 only the 2 is out of order: the mark stays at 3, and 4 is above it.
  if (id.seq < printer.highest_arrived) {
    ++out_of_order_;
  }
  printer.highest_arrived = std::max(printer.highest_arrived, id.seq);
}

void ChaosLedger::sessionEnded(std::uint64_t session, const std::string& how) {
  std::lock_guard lock(mu_);
  // emplace keeps the first reason given for a session and ignores later ones.
  session_end_.emplace(session, how);
}

void ChaosLedger::setSteadyPhase(bool steady) {
  std::lock_guard lock(mu_);
  steady_ = steady;
}

// Sorts each job by whether it was on disk and whether it had arrived. Jobs written off here stop
// counting and free their place under the caps, so nextJob can go on after the restart.
ChaosLedger::Crash ChaosLedger::crashed(const std::vector<ChaosJobId>& on_disk,
                                        std::chrono::steady_clock::time_point killed) {
  std::set<std::pair<int, std::uint64_t>> kept;
  for (const ChaosJobId& id : on_disk) {
    kept.emplace(id.printer, id.seq);
  }
  std::lock_guard lock(mu_);
  Crash crash;
  for (std::size_t p = 0; p < printers_.size(); ++p) {
    Printer& printer = printers_[p];
    for (auto& [seq, job] : printer.jobs) {
      if (kept.contains({static_cast<int>(p), seq})) {
        if (job.arrivals > 0) {
          // Arrived but still on disk: the restarted agent may print it again, and arrivedWhole
          // lets one such copy pass.
          job.may_reprint = true;
        } else if (job.counted) {
          job.kept_at_kill = true;
          ++crash.kept;
        }
        continue;
      }
      // Take a kill at second 100. A job written at 95 is in flight; if a printer first cut it at
      // 99 it still is, but if at 97 it had 3 seconds to be kept, so it goes on counting. A job
      // written after `killed` gives a negative age and is in flight too.
      const bool in_flight = killed - job.written < kCrashWindow &&
                             (job.cut_before == 0 || killed - job.first_cut_at < kKeptAfterCut);
      if (job.counted && job.arrivals == 0 && in_flight) {
        job.counted = false;
        job.lost_by_crash = true;
        --printer.undelivered;
        ++crash.lost_by_crash;
      }
    }
  }
  return crash;
}

std::size_t ChaosLedger::undelivered() const {
  std::lock_guard lock(mu_);
  std::size_t total = 0;
  for (const Printer& printer : printers_) {
    total += printer.undelivered;
  }
  return total;
}

std::size_t ChaosLedger::arrivedAmong(const std::vector<ChaosJobId>& jobs) const {
  std::lock_guard lock(mu_);
  std::size_t arrived = 0;
  for (const ChaosJobId& id : jobs) {
    // An id outside the printers or the table counts as not arrived; an id listed twice is counted
    // twice.
    if (id.printer < 0 || static_cast<std::size_t>(id.printer) >= printers_.size()) {
      continue;
    }
    const auto& table = printers_[static_cast<std::size_t>(id.printer)].jobs;
    const auto found = table.find(id.seq);
    arrived += found != table.end() && found->second.arrivals > 0 ? 1 : 0;
  }
  return arrived;
}

// Copies the running counters and works out the rest from the job table, all under one lock, so
// the numbers belong to the same moment. Each counted job is either delivered or lost, and "lost"
// means only not arrived so far: jobs still on their way are included.
ChaosLedger::Tally ChaosLedger::tally() const {
  std::lock_guard lock(mu_);
  Tally tally;
  tally.written = written_;
  tally.duplicated = duplicated_;
  tally.out_of_order = out_of_order_;
  tally.wrong_printer = wrong_printer_;
  tally.damaged = damaged_;
  tally.reprinted_after_kill = reprinted_after_kill_;
  tally.reprinted_by_scheduler = reprinted_by_scheduler_;
  for (std::size_t p = 0; p < printers_.size(); ++p) {
    for (const auto& [seq, job] : printers_[p].jobs) {
      // Crash losses and cuts are added before the check below, because a job lost by a crash no
      // longer counts and would be skipped.
      tally.lost_by_crash += job.lost_by_crash ? 1 : 0;
      tally.cut += job.cut_before > 0 && job.arrivals > 0 ? 1 : 0;
      if (!job.counted) {
        continue;
      }
      ++tally.counted;
      tally.local += local_printer_ && static_cast<std::size_t>(*local_printer_) == p ? 1 : 0;
      tally.kept_at_kill += job.kept_at_kill ? 1 : 0;
      if (job.arrivals > 0) {
        ++tally.delivered;
        continue;
      }
      ++tally.lost;
      tally.lost_in_steady += job.steady ? 1 : 0;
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
      // The same test by which tally() calls a job lost.
      if (!job.counted || job.arrivals > 0) {
        continue;
      }
      // Checked before adding, so a limit of 0 gives no lines.
      if (lines.size() == limit) {
        return lines;
      }
      const auto end = session_end_.find(job.session);
      lines.push_back("lost: printer " + std::to_string(p) + " seq " + std::to_string(seq) +
                      ", written on session " + std::to_string(job.session) + " (ended by " +
                      (end == session_end_.end() ? "nothing yet" : end->second) + ")" +
                      (job.kept_at_kill ? ", kept on disk at a kill" : "") +
                      (job.cut_before > 0 ? ", a cut copy arrived" : ""));
    }
  }
  return lines;
}
