// One timer for the time limits of every delivery on a loop. A delivery to a printer nearly
// always ends long before its limit; a timer of its own would cost a system call to arm (each
// new limit is the earliest the loop has) and its cancel a spurious wake-up. Here a limit is a
// link in a list: the one timer is set again only for a limit earlier than the one it is set
// for, and when it fires it calls the limits that have passed and waits for the earliest left.
// The timer stays set when its limits end before it: a loop that runs until it has no work left
// runs until then (the link's loop runs under a work guard and ends by stop()). Link thread only,
// like the loop it belongs to.
#pragma once

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <optional>

class DeadlineSweep : public boost::asio::execution_context::service {
public:
  using Clock = std::chrono::steady_clock;

  // One time limit; armed for one deadline at a time. Destroying it cancels it.
  class Limit {
  public:
    Limit() = default;
    ~Limit() { cancel(); }
    Limit(const Limit&) = delete;
    Limit& operator=(const Limit&) = delete;

    // `expired` runs on the loop once `deadline` has passed, unless the limit is armed again or
    // cancelled first. What it holds is let go when it has run or the limit is cancelled.
    void arm(boost::asio::io_context& io, Clock::time_point deadline,
             std::function<void()> expired);
    void cancel();
    bool armed() const { return sweep_ != nullptr; }
    Clock::time_point deadline() const { return deadline_; }

  private:
    friend class DeadlineSweep;
    DeadlineSweep* sweep_ = nullptr; // while armed
    Limit* previous_ = nullptr;
    Limit* next_ = nullptr;
    Clock::time_point deadline_;
    std::function<void()> expired_;
  };

  static boost::asio::execution_context::id id;
  explicit DeadlineSweep(boost::asio::io_context& io);
  ~DeadlineSweep() override;

  // How often the timer was set, for tests and measurements.
  unsigned settings() const { return settings_; }

private:
  void shutdown() override;
  void releaseLimits();
  void add(Limit& limit);
  void remove(Limit& limit);
  void setFor(Clock::time_point deadline);
  void onTimer(unsigned setting);

  boost::asio::steady_timer timer_;
  Limit* first_ = nullptr;
  std::optional<Clock::time_point> set_for_; // while the timer waits
  unsigned settings_ = 0;
};
