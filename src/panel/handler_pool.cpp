// HandlerPool: a queue, a lock and threads made on demand that end when left idle.
#include "panel/handler_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>

struct HandlerPool::State {
  std::size_t max_threads = 0;
  std::chrono::milliseconds idle_limit{0};

  std::mutex mutex;
  std::condition_variable work_ready; // a job was queued, or the pool closes
  std::condition_variable none_busy;  // the last running job ended
  std::deque<Job> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0; // threads waiting for a job
  std::size_t busy = 0; // threads running a job
  bool closing = false;
};

void HandlerPool::work(const std::shared_ptr<State>& state_ptr) {
  State& state = *state_ptr;
  std::unique_lock lock(state.mutex);
  for (;;) {
    if (!state.jobs.empty()) {
      Job job = std::move(state.jobs.front());
      state.jobs.pop_front();
      ++state.busy;
      lock.unlock();
      job();
      job = nullptr; // what it holds goes before the pool may count it done
      lock.lock();
      if (--state.busy == 0) {
        state.none_busy.notify_all();
      }
      continue;
    }
    if (state.closing) {
      break;
    }
    ++state.idle;
    bool woken = state.work_ready.wait_for(lock, state.idle_limit,
                                           [&] { return !state.jobs.empty() || state.closing; });
    --state.idle;
    if (!woken) {
      break; // idle too long: the next burst makes a new thread
    }
  }
  --state.threads;
}

HandlerPool::HandlerPool(std::size_t max_threads, std::chrono::milliseconds idle_limit)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->idle_limit = idle_limit;
}

HandlerPool::~HandlerPool() {
  std::deque<Job> dropped;
  {
    std::unique_lock lock(state_->mutex);
    state_->closing = true;
    dropped.swap(state_->jobs);
    state_->work_ready.notify_all();
    state_->none_busy.wait(lock, [&] { return state_->busy == 0; });
  }
  // Destroyed outside the lock: a job may own objects whose destructors take their own locks.
  dropped.clear();
}

bool HandlerPool::submit(Job job) {
  std::lock_guard lock(state_->mutex);
  if (state_->closing) {
    return false;
  }
  state_->jobs.push_back(std::move(job));
  // Each idle thread takes one queued job; a job left over gets a new thread if one is allowed.
  if (state_->jobs.size() <= state_->idle) {
    state_->work_ready.notify_one();
    return true;
  }
  if (state_->threads >= state_->max_threads) {
    return true; // a busy thread takes it when it is done
  }
  try {
    std::thread([state = state_] {
      pthread_setname_np(pthread_self(), "panel-handler");
      work(state);
    }).detach();
    ++state_->threads;
  } catch (const std::system_error&) {
    if (state_->threads == 0) {
      state_->jobs.pop_back(); // nobody would ever run it; the caller still holds what it needs
      return false;
    }
  }
  return true;
}

std::size_t HandlerPool::idleThreads() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle;
}
