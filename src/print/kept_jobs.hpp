// Network jobs whose printer could not be reached: kept (on disk when a spool folder is given),
// retried in arrival order with a queue per printer address, and dropped only when they are too
// old or there are too many. Everything runs on the link's io_context.
#pragma once

#include "print/job_spool.hpp"
#include "print/network_printer.hpp"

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
    std::size_t max_jobs = 500;
    std::size_t max_bytes = std::size_t{64} * 1024 * 1024;
    std::chrono::milliseconds max_age = std::chrono::minutes(15); // after the job arrived
    // The wait before the next retry after `failed` retries failed in a row (0 after the job
    // was kept): about 2, 4, 8, 16, then 30 s. Default: those, with a little jitter.
    std::function<std::chrono::milliseconds(int failed)> retry_delay;
    // The wall clock that ages jobs, also across restarts. Default: the system clock.
    std::function<std::chrono::system_clock::time_point()> now;
  };

  KeptJobs(boost::asio::io_context& io, const NetworkPrinterLimits& limits, Settings settings);
  ~KeptJobs();
  KeptJobs(const KeptJobs&) = delete;
  KeptJobs& operator=(const KeptJobs&) = delete;

  // From now on jobs are kept in `folder` too; the jobs already there are taken up and retried
  // at once, and how many there were is said. If the folder cannot be made or written when a
  // job is kept, that is said once and jobs stay in memory only.
  void useSpool(const std::string& folder);

  // Whether jobs wait for this printer: a new job for it goes behind them.
  bool holds(const std::string& socket) const;
  // Keeps a job for its printer and says so: "Printer X not reachable, job kept for retry
  // (N waiting)".
  void keep(const std::string& socket, std::string data,
            std::chrono::system_clock::time_point arrived);

  std::chrono::system_clock::time_point now() const { return settings_.now(); }
  std::size_t jobCount() const { return job_count_; }

private:
  struct Job {
    std::shared_ptr<const std::string> data;
    std::chrono::system_clock::time_point arrived;
    std::string file; // in the spool; empty when kept in memory only
  };
  struct Queue;

  Queue& queueFor(const std::string& socket);
  void add(Queue& queue, Job job);
  void scheduleRetry(const std::string& socket);
  void retry(const std::string& socket);
  void onAttempt(const std::string& socket, const NetworkDelivery& delivery);
  void dropExpired(Queue& queue, const std::string& socket);
  bool dropOneForRoom();
  void forget(Queue& queue, std::size_t index);
  void eraseIfIdle(const std::string& socket);
  std::string storeOnDisk(const std::string& socket, const Job& job);
  std::chrono::milliseconds defaultRetryDelay(int failed);

  boost::asio::io_context& io_;
  NetworkPrinterLimits limits_;
  Settings settings_;
  std::map<std::string, std::unique_ptr<Queue>> queues_; // by the job's socket text
  std::size_t job_count_ = 0;
  std::size_t byte_count_ = 0;
  std::optional<JobSpool> spool_;
  bool said_memory_only_ = false;
  std::mt19937 random_;
};
