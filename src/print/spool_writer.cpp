// The kept-job files' writer thread. Its queue is bounded: a removal cancels a store that has not
// started, so the stores waiting are never more than the jobs kept, and those are bounded. The
// thread runs only while there is work, and for a few seconds after: most agents never keep a
// job.
#include "print/spool_writer.hpp"

#include "print/job_spool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <thread>

namespace {

constexpr std::chrono::seconds kIdleLimit{5};

struct Task {
  enum class Kind { store, remove };
  Kind kind = Kind::store;
  std::string name;
  Destination destination;
  std::chrono::system_clock::time_point arrived;
  std::shared_ptr<const std::string> data;
};

} // namespace

struct SpoolWriter::Shared {
  std::mutex mu;
  std::condition_variable work;
  std::condition_variable idle;
  std::deque<Task> tasks;
  std::size_t pending_stores = 0;
  bool busy = false;
  bool running = false; // the thread is there, or about to be
  bool stopping = false;
  bool write_failed = false;
  std::optional<JobSpool> spool;
  // Held while `failed` runs, so that it is never called once the writer has let go of it.
  std::mutex failed_mu;
  Failed failed;
  std::size_t max_pending_stores = 0;
  std::function<void()> before_write;
  std::thread thread;

  void run();
  void perform(const Task& task);
};

void SpoolWriter::Shared::run() {
  for (;;) {
    std::unique_lock lock(mu);
    work.wait_for(lock, kIdleLimit, [this] { return stopping || !tasks.empty(); });
    if (tasks.empty()) {
      running = false; // idle or stopping; the next task starts another thread
      return;
    }
    Task task = std::move(tasks.front());
    tasks.pop_front();
    if (task.kind == Task::Kind::store) {
      --pending_stores;
    }
    busy = true;
    lock.unlock();
    perform(task);
    lock.lock();
    busy = false;
    if (tasks.empty()) {
      idle.notify_all();
    }
  }
}

// Only this thread touches the spool's files; the queue's order is the order of the disk.
void SpoolWriter::Shared::perform(const Task& task) {
  if (task.kind == Task::Kind::remove) {
    spool->remove(task.name);
    return;
  }
  if (before_write) {
    before_write();
  }
  std::string error =
      spool->write(task.name, KeptJobRecord{task.destination, task.arrived, *task.data});
  if (error.empty()) {
    return;
  }
  {
    std::lock_guard lock(mu);
    write_failed = true;
  }
  std::lock_guard lock(failed_mu);
  if (failed) {
    failed(error);
  }
}

SpoolWriter::SpoolWriter(std::size_t max_pending_stores, std::function<void()> before_write)
    : shared_(std::make_shared<Shared>()) {
  shared_->max_pending_stores = max_pending_stores;
  shared_->before_write = std::move(before_write);
}

// With the lock held: starts the thread unless it runs. The thread object it replaces, one that
// has ended by itself, is handed back to be joined once the lock is let go.
std::thread SpoolWriter::startIfIdle(const std::shared_ptr<Shared>& shared) {
  if (shared->running || !shared->spool) {
    return {};
  }
  std::thread ended = std::move(shared->thread);
  shared->running = true;
  shared->thread = std::thread([shared] {
    pthread_setname_np(pthread_self(), "spool");
    shared->run();
  });
  return ended;
}

SpoolWriter::~SpoolWriter() {
  const bool finished = finish(shutdown_limit);
  std::thread thread;
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopping = true;
    thread = std::move(shared_->thread);
  }
  shared_->work.notify_all();
  if (!thread.joinable()) {
    return;
  }
  if (finished) {
    thread.join();
    return;
  }
  // Stuck in the kernel on a failing disk: the thread keeps its own share of the queue, and no
  // longer tells anyone about it.
  {
    std::lock_guard lock(shared_->failed_mu);
    shared_->failed = nullptr;
  }
  thread.detach();
}

void SpoolWriter::useFolder(const std::string& folder, Failed failed) {
  {
    std::lock_guard failed_lock(shared_->failed_mu);
    shared_->failed = std::move(failed);
  }
  std::lock_guard lock(shared_->mu);
  if (!shared_->spool) {
    shared_->spool.emplace(folder); // one folder for the life of the agent
  }
}

bool SpoolWriter::store(std::string name, Destination destination,
                        std::chrono::system_clock::time_point arrived,
                        std::shared_ptr<const std::string> data) {
  std::thread ended;
  {
    std::lock_guard lock(shared_->mu);
    if (!shared_->spool || shared_->write_failed ||
        shared_->pending_stores >= shared_->max_pending_stores) {
      return false;
    }
    shared_->tasks.push_back(
        Task{Task::Kind::store, std::move(name), std::move(destination), arrived, std::move(data)});
    ++shared_->pending_stores;
    ended = startIfIdle(shared_);
  }
  shared_->work.notify_one();
  if (ended.joinable()) {
    ended.join();
  }
  return true;
}

void SpoolWriter::remove(const std::string& name) {
  std::thread ended;
  {
    std::lock_guard lock(shared_->mu);
    auto& tasks = shared_->tasks;
    const auto waiting = std::find_if(tasks.begin(), tasks.end(), [&name](const Task& task) {
      return task.kind == Task::Kind::store && task.name == name;
    });
    if (waiting != tasks.end()) {
      tasks.erase(waiting);
      --shared_->pending_stores;
      if (tasks.empty() && !shared_->busy) {
        shared_->idle.notify_all();
      }
      return;
    }
    if (!shared_->spool) {
      return;
    }
    tasks.push_back(Task{Task::Kind::remove, name, {}, {}, nullptr});
    ended = startIfIdle(shared_);
  }
  shared_->work.notify_one();
  if (ended.joinable()) {
    ended.join();
  }
}

bool SpoolWriter::finish(std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->mu);
  return shared_->idle.wait_for(lock, limit,
                                [this] { return shared_->tasks.empty() && !shared_->busy; });
}
