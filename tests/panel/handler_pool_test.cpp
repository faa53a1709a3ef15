// The handler threads: made only when jobs need them, never more than allowed, gone when idle,
// and the pool's end waits for a running job.
#include "panel/handler_pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Threads of this process named "panel-handler".
int handlerThreads() {
  int count = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  while (dirent* entry = tasks ? ::readdir(tasks) : nullptr) {
    std::string name;
    std::getline(std::ifstream(std::string("/proc/self/task/") + entry->d_name + "/comm"), name);
    count += name == "panel-handler";
  }
  if (tasks) {
    ::closedir(tasks);
  }
  return count;
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; !done();) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Jobs that wait until the test lets them go, counting how many run at once.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened_cv;
  bool opened = false;
  int running = 0;
  int most_running = 0;
  int finished = 0;

  HandlerPool::Job job() {
    return [this] {
      std::unique_lock lock(mutex);
      most_running = std::max(most_running, ++running);
      opened_cv.wait_for(lock, 20s, [this] { return opened; });
      --running;
      ++finished;
    };
  }
  void open() {
    std::lock_guard lock(mutex);
    opened = true;
    opened_cv.notify_all();
  }
  int count(int Gate::*field) {
    std::lock_guard lock(mutex);
    return this->*field;
  }
};

TEST(HandlerPool, RunsEveryJobOnAtMostItsThreadsAndLetsThemEndWhenIdle) {
  // Threads of pools that other tests ended may still be on their way out.
  ASSERT_TRUE(waitFor([] { return handlerThreads() == 0; }, 10s));
  HandlerPool pool(3, 200ms);
  Gate gate;
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(pool.submit(gate.job()));
  }
  ASSERT_TRUE(waitFor([&] { return gate.count(&Gate::running) == 3; }, 10s));
  EXPECT_EQ(handlerThreads(), 3);
  gate.open();
  ASSERT_TRUE(waitFor([&] { return gate.count(&Gate::finished) == 7; }, 10s));
  EXPECT_EQ(gate.count(&Gate::most_running), 3);

  // Idle past the limit: no thread is left, and the next job makes one again.
  EXPECT_TRUE(waitFor([] { return handlerThreads() == 0; }, 10s));
  std::promise<void> ran;
  ASSERT_TRUE(pool.submit([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

TEST(HandlerPool, OneJobAtATimeNeedsOneThread) {
  ASSERT_TRUE(waitFor([] { return handlerThreads() == 0; }, 10s));
  HandlerPool pool(4, 10s);
  for (int i = 0; i < 5; ++i) {
    std::promise<void> ran;
    ASSERT_TRUE(pool.submit([&] { ran.set_value(); }));
    ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
    // The thread that ran it is back waiting for work before the next job comes.
    ASSERT_TRUE(waitFor([&] { return pool.idleThreads() == 1; }, 10s));
  }
  EXPECT_EQ(handlerThreads(), 1);
}

TEST(HandlerPool, EndingWaitsForTheRunningJobAndDropsTheQueuedOnes) {
  Gate gate;
  std::atomic<bool> queued_ran{false};
  auto pool = std::make_unique<HandlerPool>(1, 10s);
  ASSERT_TRUE(pool->submit(gate.job()));
  ASSERT_TRUE(pool->submit([&] { queued_ran = true; }));
  ASSERT_TRUE(waitFor([&] { return gate.count(&Gate::running) == 1; }, 10s));

  auto ended = std::async(std::launch::async, [&] { pool.reset(); });
  EXPECT_EQ(ended.wait_for(100ms), std::future_status::timeout);
  gate.open();
  EXPECT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(gate.count(&Gate::finished), 1);
  EXPECT_FALSE(queued_ran);
}

} // namespace
