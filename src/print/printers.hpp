// Where the link's print jobs go: network printers and local queues, on the link's io_context.
// Jobs whose printer cannot be reached, or whose local queue's scheduler is down, are kept and
// retried (kept_jobs.hpp).
#pragma once

#include "print/jobs_in_hand.hpp"
#include "print/kept_jobs.hpp"
#include "print/local_printer.hpp"
#include "print/network_printer.hpp"

#include <functional>
#include <string>

class Printers {
public:
  struct Settings {
    NetworkPrinterLimits network;
    LocalPrinterLimits local;
    KeptJobs::Settings kept;
  };

  explicit Printers(boost::asio::io_context& io, Settings settings = {});

  boost::asio::io_context& io() const { return io_; }

  // Keeps jobs for unreachable printers in `folder` from now on, and takes up those already
  // there.
  void keepJobsIn(const std::string& folder) { kept_.useSpool(folder); }
  // Waits, for at most `limit`, until the kept-job files are on disk; any thread.
  bool finishSpoolWrites(std::chrono::milliseconds limit) { return kept_.finishSpoolWrites(limit); }

  // The agent stops. A network job whose printer has not answered yet is kept at once; one that
  // is being written, and an lpr that runs, may go on until `cut_at`, and are then cut and kept.
  // From now on jobs are kept without a try, and kept jobs are not retried. `idle` runs once no
  // job is in hand (at once when none is).
  void stopAt(JobsInHand::Clock::time_point cut_at, std::function<void()> idle);

  // A network job: tried at once and reported, unless jobs already wait for its printer, in
  // which case it goes behind them. `done` runs once the link may read on.
  void networkJob(const std::string& socket, std::string data, std::function<void()> done);
  // A local job through lpr, reported ("Local print ok" in the log, or the failure's lines);
  // kept when lpr failed because the scheduler is down, and behind the queue's kept jobs when
  // there are any. `done` runs once the link may read on.
  void localJob(const std::string& queue, std::string data, std::function<void()> done);

private:
  void onLocalFailure(const std::string& queue, const std::shared_ptr<std::string>& job,
                      std::chrono::system_clock::time_point arrived, const LocalPrintResult& result,
                      std::function<void()> done);

  boost::asio::io_context& io_;
  Settings settings_;
  KeptJobs kept_;
};
