// Kept jobs. A printer that is off, rebooting or out of Wi-Fi range for a moment, or a print
// scheduler restarted by a package upgrade, must not cost the shop an order: the jobs wait here
// and go out in order once the destination answers again.
#include "print/kept_jobs.hpp"

#include "shell/app_log.hpp"
#include "shell/console.hpp"
#include "shell/print_and_log.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>

namespace asio = boost::asio;

namespace {

// The age limit as the drop line says it: "15 minutes", "1 minute"; a limit that is not whole
// minutes in seconds, with no trailing zeros: "90 seconds", "2.5 seconds".
std::string ageLimitText(std::chrono::milliseconds limit) {
  const auto millis = limit.count();
  if (millis % 60'000 == 0) {
    const auto minutes = millis / 60'000;
    return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
  }
  std::string seconds = std::to_string(millis / 1000);
  if (const auto fraction = millis % 1000; fraction != 0) {
    std::string digits = std::to_string(1000 + fraction).substr(1);
    digits.erase(digits.find_last_not_of('0') + 1);
    seconds += "." + digits;
  }
  return seconds + (seconds == "1" ? " second" : " seconds");
}

} // namespace

struct KeptJobs::Queue {
  explicit Queue(asio::io_context& io) : timer(io) {}
  std::deque<Job> jobs; // oldest first
  int failed = 0;       // retries failed in a row
  bool attempting = false;
  asio::steady_timer timer;
};

KeptJobs::KeptJobs(asio::io_context& io, const NetworkPrinterLimits& network_limits,
                   const LocalPrinterLimits& local_limits, Settings settings)
    : io_(io), network_limits_(network_limits), local_limits_(local_limits),
      settings_(std::move(settings)), writer_(settings_.max_jobs, settings_.before_spool_write),
      random_(std::random_device{}()), alive_(std::make_shared<KeptJobs*>(this)) {
  if (!settings_.retry_delay) {
    settings_.retry_delay = [this](int failed) { return defaultRetryDelay(failed); };
  }
  if (!settings_.now) {
    settings_.now = [] { return std::chrono::system_clock::now(); };
  }
}

KeptJobs::~KeptJobs() = default;

std::chrono::milliseconds KeptJobs::defaultRetryDelay(int failed) {
  static constexpr std::array<int, 5> kSeconds = {2, 4, 8, 16, 30};
  const int seconds = kSeconds[static_cast<std::size_t>(std::clamp(failed, 0, 4))];
  // Up to a tenth more, so that printers that went away together do not all come back at once.
  std::uniform_int_distribution<int> jitter(0, seconds * 100);
  return std::chrono::milliseconds(seconds * 1000 + jitter(random_));
}

void KeptJobs::useSpool(const std::string& folder) {
  spool_.emplace(folder);
  JobSpool::Loaded loaded = spool_->load();
  if (!loaded.listing_error.empty()) {
    // Nothing is written then either, so that no new file takes the name of one never read.
    sayMemoryOnly(loaded.listing_error);
  }
  for (const auto& [name, why] : loaded.skipped) {
    std::string line = "Kept job file ";
    line.append(name).append(" skipped: ").append(why);
    printAndLog(line, Severity::warning);
  }
  for (auto& [file, record] : loaded.jobs) {
    Job job{std::make_shared<const std::string>(std::move(record.data)), record.arrived, file};
    add(queueFor(record.destination), std::move(job));
  }
  if (!loaded.jobs.empty()) {
    printAndLog("Kept jobs loaded for retry: " + std::to_string(loaded.jobs.size()));
  }
  // A failed write is learnt on the writer's thread and said here, on the loop.
  writer_.useFolder(folder,
                    [this, alive = std::weak_ptr<KeptJobs*>(alive_)](const std::string& error) {
                      asio::post(io_, [alive, error] {
                        if (const auto kept = alive.lock()) {
                          (*kept)->sayMemoryOnly(error);
                        }
                      });
                    });
  // Whatever waited through the restart is tried at once.
  for (const auto& [destination, queue] : queues_) {
    asio::post(io_, [this, destination = destination] { retry(destination); });
  }
}

bool KeptJobs::holds(const Destination& destination) const {
  return queues_.contains(destination);
}

void KeptJobs::keep(const Destination& destination, std::string data,
                    std::chrono::system_clock::time_point arrived) {
  const std::size_t size = data.size();
  while (job_count_ + 1 > settings_.max_jobs || byte_count_ + size > settings_.max_bytes) {
    if (!dropOneForRoom()) {
      break; // every job left is being delivered right now
    }
  }
  const bool first = !holds(destination);
  Job job{std::make_shared<const std::string>(std::move(data)), arrived, {}};
  job.file = storeOnDisk(destination, job);
  Queue& queue = queueFor(destination);
  add(queue, std::move(job));
  sayKept(destination, queue);
  if (first) {
    scheduleRetry(destination);
  }
}

void KeptJobs::sayKept(const Destination& destination, const Queue& queue) {
  printAndLog("Printer " + destination.name + " not reachable, job kept for retry (" +
                  std::to_string(queue.jobs.size()) + " waiting)",
              Severity::warning);
}

KeptJobs::Queue& KeptJobs::queueFor(const Destination& destination) {
  auto& queue = queues_[destination];
  if (!queue) {
    queue = std::make_unique<Queue>(io_);
  }
  return *queue;
}

void KeptJobs::add(Queue& queue, Job job) {
  ++job_count_;
  byte_count_ += job.data->size();
  queue.jobs.push_back(std::move(job));
}

// The file is named here, in arrival order, and written by the writer's thread.
std::string KeptJobs::storeOnDisk(const Destination& destination, const Job& job) {
  if (!spool_ || said_memory_only_) {
    return {};
  }
  std::string file = spool_->nextName();
  if (!writer_.store(file, destination, job.arrived, job.data)) {
    return {};
  }
  return file;
}

void KeptJobs::sayMemoryOnly(const std::string& error) {
  if (said_memory_only_) {
    return;
  }
  said_memory_only_ = true;
  printAndLog("Kept jobs stay in memory only: " + error, Severity::warning);
}

void KeptJobs::scheduleRetry(const Destination& destination) {
  Queue& queue = *queues_.at(destination);
  queue.timer.expires_after(settings_.retry_delay(queue.failed));
  queue.timer.async_wait(
      [this, destination, expected = &queue](const boost::system::error_code& ec) {
        if (ec) {
          return; // cancelled: the queue, or all of this, is gone
        }
        const auto found = queues_.find(destination);
        if (found == queues_.end() || found->second.get() != expected) {
          return;
        }
        retry(destination);
      });
}

// Tries the destination's oldest job; when it goes out, the next follows at once.
void KeptJobs::retry(const Destination& destination) {
  const auto found = queues_.find(destination);
  if (found == queues_.end() || found->second->attempting || in_hand_.stopping()) {
    return; // after the stop, jobs wait on disk for the next start
  }
  Queue& queue = *found->second;
  dropExpired(queue, destination);
  if (queue.jobs.empty()) {
    eraseIfIdle(destination);
    return;
  }
  queue.attempting = true;
  attempt(destination, queue.jobs.front().data);
}

void KeptJobs::attempt(const Destination& destination,
                       const std::shared_ptr<const std::string>& data) {
  if (destination.kind == Destination::Kind::local) {
    localPrint(
        io_, destination.name, *data, local_limits_,
        [this, destination, data](const LocalPrintResult& result) {
          onLocalAttempt(destination, result);
        },
        LocalPrintLines::hidden, &in_hand_);
    return;
  }
  deliverToNetworkPrinter(
      io_, destination.name, *data, network_limits_,
      [this, destination, data](const NetworkDelivery& delivery) {
        onNetworkAttempt(destination, delivery);
      },
      &in_hand_);
}

void KeptJobs::onNetworkAttempt(const Destination& destination, const NetworkDelivery& delivery) {
  const auto found = queues_.find(destination);
  if (found == queues_.end()) {
    return;
  }
  Queue& queue = *found->second;
  queue.attempting = false;
  using Outcome = NetworkDelivery::Outcome;
  switch (delivery.outcome) {
  case Outcome::unreachable:
  case Outcome::cut_at_stop:
    onFailedAttempt(destination, queue);
    return;
  case Outcome::write_failed:
    // The printer took the connection and not the whole job: it may have printed part of it,
    // but a part printed twice beats an order lost. The job stays at the head of its queue and
    // goes out whole at a later try.
    reportNetworkDelivery(destination.name, delivery);
    sayKept(destination, queue);
    onFailedAttempt(destination, queue);
    return;
  case Outcome::delivered:
    printLine("Kept job delivered to " + destination.name);
    break;
  case Outcome::bad_address:
    break; // never kept; said and dropped should it come
  }
  reportNetworkDelivery(destination.name, delivery);
  onDelivered(destination, queue);
}

// The scheduler either took the job, or it is still away (or refuses the queue for now): the
// job then waits for the next retry, until it is too old.
void KeptJobs::onLocalAttempt(const Destination& destination, const LocalPrintResult& result) {
  const auto found = queues_.find(destination);
  if (found == queues_.end()) {
    return;
  }
  Queue& queue = *found->second;
  queue.attempting = false;
  if (!result.ok()) {
    onFailedAttempt(destination, queue);
    return;
  }
  printLine("Kept job delivered to " + destination.name);
  app_log.add("Local print ok");
  onDelivered(destination, queue);
}

// Still away: nothing is said, so that the log is not flooded. After the agent's stop the job
// waits on disk for the next start.
void KeptJobs::onFailedAttempt(const Destination& destination, Queue& queue) {
  ++queue.failed;
  if (in_hand_.stopping()) {
    return;
  }
  scheduleRetry(destination);
}

void KeptJobs::onDelivered(const Destination& destination, Queue& queue) {
  forget(queue, 0);
  queue.failed = 0;
  // The destination answered: its other jobs follow at once.
  if (queue.jobs.empty()) {
    eraseIfIdle(destination);
    return;
  }
  asio::post(io_, [this, destination] { retry(destination); });
}

void KeptJobs::dropExpired(Queue& queue, const Destination& destination) {
  const auto now = settings_.now();
  for (std::size_t index = 0; index < queue.jobs.size();) {
    if (now - queue.jobs[index].arrived < settings_.max_age) {
      ++index;
      continue;
    }
    printAndLog("Kept job for " + destination.name + " dropped after " +
                    ageLimitText(settings_.max_age),
                Severity::error);
    forget(queue, index);
  }
}

// Makes room by dropping the oldest job of the longest queue, of either kind; a job on its way
// to its destination is never taken.
bool KeptJobs::dropOneForRoom() {
  const Destination* victim = nullptr;
  std::size_t victim_length = 0;
  std::size_t victim_index = 0;
  std::chrono::system_clock::time_point victim_arrived;
  for (const auto& [destination, queue] : queues_) {
    const std::size_t index = queue->attempting ? 1 : 0;
    if (index >= queue->jobs.size()) {
      continue;
    }
    const std::size_t length = queue->jobs.size();
    const auto arrived = queue->jobs[index].arrived;
    if (length > victim_length || (length == victim_length && arrived < victim_arrived)) {
      victim = &destination;
      victim_length = length;
      victim_index = index;
      victim_arrived = arrived;
    }
  }
  if (victim == nullptr) {
    return false;
  }
  const Destination destination = *victim;
  printAndLog("Kept job for " + destination.name + " dropped: too many jobs waiting",
              Severity::error);
  forget(*queues_.at(destination), victim_index);
  eraseIfIdle(destination);
  return true;
}

void KeptJobs::forget(Queue& queue, std::size_t index) {
  Job& job = queue.jobs[index];
  if (!job.file.empty()) {
    writer_.remove(job.file);
  }
  --job_count_;
  byte_count_ -= job.data->size();
  queue.jobs.erase(queue.jobs.begin() + static_cast<std::ptrdiff_t>(index));
}

void KeptJobs::eraseIfIdle(const Destination& destination) {
  const auto found = queues_.find(destination);
  if (found != queues_.end() && found->second->jobs.empty() && !found->second->attempting) {
    queues_.erase(found); // its timer is cancelled with it
  }
}
