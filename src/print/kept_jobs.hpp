// Jobs whose destination could not be reached: a network printer that is off, or the local print
// scheduler while it is down. They are kept (on disk when a spool folder is given), retried in
// arrival order with a queue per printer address and per local queue, and dropped only when
// they are too old or there are too many. Everything runs on the link's io_context but the disk,
// which is the spool writer's (spool_writer.hpp).
#pragma once

#include "print/job_spool.hpp"
#include "print/jobs_in_hand.hpp"
#include "print/local_printer.hpp"
#include "print/network_printer.hpp"
#include "print/spool_writer.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>

class KeptJobs {
public:
  struct Settings {
    std::size_t max_jobs = 500; // network and local jobs together
    std::size_t max_bytes = std::size_t{64} * 1024 * 1024;
    std::chrono::milliseconds max_age = std::chrono::minutes(15); // after the job arrived
    // The wait before the next retry after `failed` retries failed in a row (0 after the job
    // was kept): about 2, 4, 8, 16, then 30 s. Default: those, with a little jitter.
    std::function<std::chrono::milliseconds(int failed)> retry_delay;
    // The wall clock that ages jobs, also across restarts. Default: the system clock.
    std::function<std::chrono::system_clock::time_point()> now;
    // Runs on the spool writer's thread before each file is written (a seam for tests).
    std::function<void()> before_spool_write;
  };

  KeptJobs(boost::asio::io_context& io, const NetworkPrinterLimits& network_limits,
           const LocalPrinterLimits& local_limits, Settings settings);
  // Finishes the spool's pending writes first, for at most SpoolWriter::shutdown_limit.
  ~KeptJobs();
  KeptJobs(const KeptJobs&) = delete;
  KeptJobs& operator=(const KeptJobs&) = delete;

  // From now on jobs are kept in `folder` too; the jobs already there are taken up and retried
  // at once, and how many there were is said. If the folder cannot be made or written when a
  // job is kept, that is said once and jobs stay in memory only.
  void useSpool(const std::string& folder);

  // Whether jobs wait for this destination: a new job for it goes behind them.
  bool holds(const Destination& destination) const;
  // Keeps a job for its destination and says so: "Printer X not reachable, job kept for retry
  // (N waiting)", X being the printer's address or the local queue's name.
  void keep(const Destination& destination, std::string data,
            std::chrono::system_clock::time_point arrived);

  // Waits until the kept-job files asked for so far are written or removed, for at most
  // `limit`; true when they are. Any thread: the agent calls it on its way out.
  bool finishSpoolWrites(std::chrono::milliseconds limit) { return writer_.finish(limit); }

  std::chrono::system_clock::time_point now() const { return settings_.now(); }

  // The jobs being delivered: retries, and the first tries of the printers beside. After its
  // stop no retry begins, and a failed one waits on disk for the next start.
  JobsInHand& inHand() { return in_hand_; }
  std::size_t jobCount() const { return job_count_; }

private:
  struct Job {
    std::shared_ptr<const std::string> data;
    std::chrono::system_clock::time_point arrived;
    std::string file; // in the spool; empty when kept in memory only
  };
  struct Queue;

  Queue& queueFor(const Destination& destination);
  void add(Queue& queue, Job job);
  void scheduleRetry(const Destination& destination);
  void retry(const Destination& destination);
  void attempt(const Destination& destination, const std::shared_ptr<const std::string>& data);
  void onNetworkAttempt(const Destination& destination, const NetworkDelivery& delivery);
  void onLocalAttempt(const Destination& destination, const LocalPrintResult& result);
  void onDelivered(const Destination& destination, Queue& queue);
  void onFailedAttempt(const Destination& destination, Queue& queue);
  static void sayKept(const Destination& destination, const Queue& queue);
  void dropExpired(Queue& queue, const Destination& destination);
  bool dropOneForRoom();
  void forget(Queue& queue, std::size_t index);
  void eraseIfIdle(const Destination& destination);
  std::string storeOnDisk(const Destination& destination, const Job& job);
  void sayMemoryOnly(const std::string& error);
  std::chrono::milliseconds defaultRetryDelay(int failed);

  boost::asio::io_context& io_;
  JobsInHand in_hand_;
  NetworkPrinterLimits network_limits_;
  LocalPrinterLimits local_limits_;
  Settings settings_;
  std::map<Destination, std::unique_ptr<Queue>> queues_;
  std::size_t job_count_ = 0;
  std::size_t byte_count_ = 0;
  std::optional<JobSpool> spool_; // loads and names the files; the writer writes them
  SpoolWriter writer_;
  bool said_memory_only_ = false;
  std::mt19937 random_;
  // Tells a spool write failure, posted from the writer, that this is gone.
  std::shared_ptr<KeptJobs*> alive_;
};
