// Kept network jobs. A printer that is off, rebooting or out of Wi-Fi range for a moment must not
// cost the shop an order: its jobs wait here and go out in order once it answers again.
#include "print/kept_jobs.hpp"

#include "shell/app_log.hpp"
#include "shell/console.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>

namespace asio = boost::asio;

namespace {

// Said on the console and in the log alike.
void report(const std::string& line) {
  printLine(line);
  app_log.add(line);
}

} // namespace

struct KeptJobs::Queue {
  explicit Queue(asio::io_context& io) : timer(io) {}
  std::deque<Job> jobs; // oldest first
  int failed = 0;       // retries failed in a row
  bool attempting = false;
  asio::steady_timer timer;
};

KeptJobs::KeptJobs(asio::io_context& io, const NetworkPrinterLimits& limits, Settings settings)
    : io_(io), limits_(limits), settings_(std::move(settings)), random_(std::random_device{}()) {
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
  for (const auto& [name, why] : loaded.skipped) {
    std::string line = "Kept job file ";
    line.append(name).append(" skipped: ").append(why);
    report(line);
  }
  for (auto& [file, record] : loaded.jobs) {
    Job job{std::make_shared<const std::string>(std::move(record.data)), record.arrived, file};
    add(queueFor(record.socket), std::move(job));
  }
  if (!loaded.jobs.empty()) {
    report("Kept jobs loaded for retry: " + std::to_string(loaded.jobs.size()));
  }
  // Whatever waited through the restart is tried at once.
  for (const auto& [socket, queue] : queues_) {
    asio::post(io_, [this, socket = socket] { retry(socket); });
  }
}

bool KeptJobs::holds(const std::string& socket) const {
  return queues_.contains(socket);
}

void KeptJobs::keep(const std::string& socket, std::string data,
                    std::chrono::system_clock::time_point arrived) {
  const std::size_t size = data.size();
  while (job_count_ + 1 > settings_.max_jobs || byte_count_ + size > settings_.max_bytes) {
    if (!dropOneForRoom()) {
      break; // every job left is being delivered right now
    }
  }
  const bool first = !holds(socket);
  Job job{std::make_shared<const std::string>(std::move(data)), arrived, {}};
  job.file = storeOnDisk(socket, job);
  Queue& queue = queueFor(socket);
  add(queue, std::move(job));
  report("Printer " + socket + " not reachable, job kept for retry (" +
         std::to_string(queue.jobs.size()) + " waiting)");
  if (first) {
    scheduleRetry(socket);
  }
}

KeptJobs::Queue& KeptJobs::queueFor(const std::string& socket) {
  auto& queue = queues_[socket];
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

std::string KeptJobs::storeOnDisk(const std::string& socket, const Job& job) {
  if (!spool_ || !spool_->usable()) {
    return {};
  }
  std::string file = spool_->store(KeptJobRecord{socket, job.arrived, *job.data});
  if (file.empty() && !said_memory_only_) {
    said_memory_only_ = true;
    report("Kept jobs stay in memory only: " + spool_->error());
  }
  return file;
}

void KeptJobs::scheduleRetry(const std::string& socket) {
  Queue& queue = *queues_.at(socket);
  queue.timer.expires_after(settings_.retry_delay(queue.failed));
  queue.timer.async_wait([this, socket, expected = &queue](const boost::system::error_code& ec) {
    if (ec) {
      return; // cancelled: the queue, or all of this, is gone
    }
    const auto found = queues_.find(socket);
    if (found == queues_.end() || found->second.get() != expected) {
      return;
    }
    retry(socket);
  });
}

// Tries the printer's oldest job; when it goes out, the next follows at once.
void KeptJobs::retry(const std::string& socket) {
  const auto found = queues_.find(socket);
  if (found == queues_.end() || found->second->attempting) {
    return;
  }
  Queue& queue = *found->second;
  dropExpired(queue, socket);
  if (queue.jobs.empty()) {
    eraseIfIdle(socket);
    return;
  }
  queue.attempting = true;
  const auto data = queue.jobs.front().data;
  deliverToNetworkPrinter(
      io_, socket, *data, limits_,
      [this, socket, data](const NetworkDelivery& delivery) { onAttempt(socket, delivery); });
}

void KeptJobs::onAttempt(const std::string& socket, const NetworkDelivery& delivery) {
  const auto found = queues_.find(socket);
  if (found == queues_.end()) {
    return;
  }
  Queue& queue = *found->second;
  queue.attempting = false;
  using Outcome = NetworkDelivery::Outcome;
  if (delivery.outcome == Outcome::unreachable) {
    // Still away: nothing is said, so that the log is not flooded.
    ++queue.failed;
    scheduleRetry(socket);
    return;
  }
  if (delivery.outcome == Outcome::delivered) {
    printLine("Kept job delivered to " + socket);
  }
  // A failure here came during the write: the printer may have printed part of the job, and
  // another try could print it twice.
  reportNetworkDelivery(socket, delivery);
  forget(queue, 0);
  queue.failed = 0;
  // The printer answered: its other jobs follow at once.
  if (queue.jobs.empty()) {
    eraseIfIdle(socket);
    return;
  }
  asio::post(io_, [this, socket] { retry(socket); });
}

void KeptJobs::dropExpired(Queue& queue, const std::string& socket) {
  const auto now = settings_.now();
  for (std::size_t index = 0; index < queue.jobs.size();) {
    if (now - queue.jobs[index].arrived < settings_.max_age) {
      ++index;
      continue;
    }
    report("Kept job for " + socket + " dropped after 15 minutes");
    forget(queue, index);
  }
}

// Makes room by dropping the oldest job of the longest queue; a job on its way to the printer
// is never taken.
bool KeptJobs::dropOneForRoom() {
  const std::string* victim_socket = nullptr;
  std::size_t victim_length = 0;
  std::size_t victim_index = 0;
  std::chrono::system_clock::time_point victim_arrived;
  for (const auto& [socket, queue] : queues_) {
    const std::size_t index = queue->attempting ? 1 : 0;
    if (index >= queue->jobs.size()) {
      continue;
    }
    const std::size_t length = queue->jobs.size();
    const auto arrived = queue->jobs[index].arrived;
    if (length > victim_length || (length == victim_length && arrived < victim_arrived)) {
      victim_socket = &socket;
      victim_length = length;
      victim_index = index;
      victim_arrived = arrived;
    }
  }
  if (victim_socket == nullptr) {
    return false;
  }
  const std::string socket = *victim_socket;
  report("Kept job for " + socket + " dropped: too many jobs waiting");
  forget(*queues_.at(socket), victim_index);
  eraseIfIdle(socket);
  return true;
}

void KeptJobs::forget(Queue& queue, std::size_t index) {
  Job& job = queue.jobs[index];
  if (spool_) {
    spool_->remove(job.file);
  }
  --job_count_;
  byte_count_ -= job.data->size();
  queue.jobs.erase(queue.jobs.begin() + static_cast<std::ptrdiff_t>(index));
}

void KeptJobs::eraseIfIdle(const std::string& socket) {
  const auto found = queues_.find(socket);
  if (found != queues_.end() && found->second->jobs.empty() && !found->second->attempting) {
    queues_.erase(found); // its timer is cancelled with it
  }
}
