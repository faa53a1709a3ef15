// The loop's one timer for every delivery's time limit: limits fire in order and not before
// their deadline, a cancelled one never, limits that end in time cost no new timer setting, and
// the loop's end lets go of what armed limits hold.
#include "print/deadline_sweep.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = DeadlineSweep::Clock;

TEST(DeadlineSweep, LimitsFireInOrderNotBeforeTheirDeadlineAndACancelledOneNever) {
  boost::asio::io_context io;
  const auto start = Clock::now();
  struct Fired {
    std::string name;
    Clock::time_point at;
  };
  std::vector<Fired> fired;
  DeadlineSweep::Limit late;
  DeadlineSweep::Limit early;
  DeadlineSweep::Limit cancelled;
  DeadlineSweep::Limit moved;
  late.arm(io, start + 60ms, [&] { fired.push_back({"late", Clock::now()}); });
  early.arm(io, start + 20ms, [&] { fired.push_back({"early", Clock::now()}); });
  cancelled.arm(io, start + 10ms, [&] { fired.push_back({"cancelled", Clock::now()}); });
  moved.arm(io, start + 5ms, [&] { fired.push_back({"moved too", Clock::now()}); });
  cancelled.cancel();
  moved.arm(io, start + 40ms, [&] { fired.push_back({"moved", Clock::now()}); });

  io.run_for(5s); // ends when nothing is left to wait for
  ASSERT_EQ(fired.size(), 3u);
  const std::vector<std::pair<std::string, std::chrono::milliseconds>> expected = {
      {"early", 20ms}, {"moved", 40ms}, {"late", 60ms}};
  for (std::size_t k = 0; k < expected.size(); ++k) {
    EXPECT_EQ(fired[k].name, expected[k].first);
    EXPECT_GE(fired[k].at - start, expected[k].second) << fired[k].name;
  }
  EXPECT_FALSE(late.armed());
  EXPECT_LT(Clock::now() - start, 5s) << "nothing left waiting once every limit fired";
}

// Deliveries one after the other, each ending long before its limit: the timer is set for the
// first and not again for the others until it fires, then once for the last one in hand.
TEST(DeadlineSweep, LimitsThatEndInTimeCostNoNewTimerSetting) {
  boost::asio::io_context io;
  auto& sweep = boost::asio::use_service<DeadlineSweep>(io);
  DeadlineSweep::Limit first;
  first.arm(io, Clock::now() + 30ms, [] {});
  EXPECT_EQ(sweep.settings(), 1u);
  first.cancel();
  bool last_fired = false;
  for (int k = 0; k < 100; ++k) {
    DeadlineSweep::Limit job;
    job.arm(io, Clock::now() + 30ms, [] { ADD_FAILURE() << "a cancelled limit fired"; });
    job.cancel();
  }
  EXPECT_EQ(sweep.settings(), 1u) << "later limits leave the timer as it is";
  DeadlineSweep::Limit last;
  last.arm(io, Clock::now() + 60ms, [&] { last_fired = true; });
  io.run_for(5s);
  EXPECT_TRUE(last_fired);
  EXPECT_EQ(sweep.settings(), 2u) << "set again once, for the last limit, when the first passed";
}

// The link's loop goes on after a handler threw: limits due with the one that threw still fire.
TEST(DeadlineSweep, ALimitThatThrowsDoesNotCostTheOthersTheirLimit) {
  boost::asio::io_context io;
  const auto due = Clock::now() + 10ms;
  DeadlineSweep::Limit throws;
  DeadlineSweep::Limit other;
  DeadlineSweep::Limit third;
  int fired = 0;
  other.arm(io, due, [&] { ++fired; });
  third.arm(io, due, [&] { ++fired; });
  throws.arm(io, due, [] { throw std::runtime_error("in a delivery"); }); // the first to run
  EXPECT_THROW(io.run_for(5s), std::runtime_error);
  io.restart();
  io.run_for(5s);
  EXPECT_EQ(fired, 2);
}

TEST(DeadlineSweep, TheLoopsEndLetsGoOfWhatArmedLimitsHold) {
  auto held = std::make_shared<int>(0);
  auto limit = std::make_unique<DeadlineSweep::Limit>();
  {
    boost::asio::io_context io;
    limit->arm(io, Clock::now() + 1h, [held] {});
    EXPECT_EQ(held.use_count(), 2);
  }
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_FALSE(limit->armed());
  limit.reset(); // and the limit outlives the loop safely
}

} // namespace
