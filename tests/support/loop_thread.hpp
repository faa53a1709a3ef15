// An io_context run on a thread of its own, so that a test can play the relay or the printer on
// its own thread while the link's asynchronous parts run on this one. The calls bridge the
// link's completion callbacks to futures.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

class LoopThread {
public:
  LoopThread() : work_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~LoopThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  boost::asio::io_context& io() { return io_; }

  // Runs `work` on the loop thread and returns what it returns.
  template <class Work> auto call(Work work) -> decltype(work()) {
    using Result = decltype(work());
    std::packaged_task<Result()> task(std::move(work));
    auto result = task.get_future();
    boost::asio::post(io_, [&task] { task(); });
    return result.get();
  }

  // Starts `begin(done)` on the loop thread; the future gets the value `done` is called with.
  template <class Result, class Begin> std::future<Result> start(Begin begin) {
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    boost::asio::post(io_, [begin = std::move(begin), promise]() mutable {
      begin([promise](Result value) { promise->set_value(std::move(value)); });
    });
    return future;
  }

  // The same for a completion without a value.
  template <class Begin> std::future<void> startVoid(Begin begin) {
    auto promise = std::make_shared<std::promise<void>>();
    auto future = promise->get_future();
    boost::asio::post(io_, [begin = std::move(begin), promise]() mutable {
      begin([promise] { promise->set_value(); });
    });
    return future;
  }

private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Runs an asynchronous operation to its end on a private io_context in the calling thread.
template <class Result, class Begin> Result runToEnd(Begin begin) {
  boost::asio::io_context io;
  std::optional<Result> result;
  begin(io, [&result](Result value) { result = std::move(value); });
  io.run();
  return std::move(result.value()); // throws, failing the test, if it never ended
}

// As runToEnd, for an operation that leaves a timer of the loop's set when it ends (the
// deliveries' one timer for their limits waits for the last limit set): runs until the result is
// in, then the handlers that are ready, not until that timer.
template <class Result, class Begin> Result runUntilResult(Begin begin) {
  boost::asio::io_context io;
  std::optional<Result> result;
  begin(io, [&result](Result value) { result = std::move(value); });
  while (!result && io.run_one() > 0) {
  }
  io.poll();
  return std::move(result.value()); // throws, failing the test, if it never ended
}
