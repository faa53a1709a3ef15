// The print jobs being delivered at this moment, and the agent's stop as they see it. An
// interrupt must not cost a job: each job in hand is told that the stop has come and by when it
// must be over, and the agent ends once none is left. Link thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class JobsInHand {
public:
  using Clock = std::chrono::steady_clock;
  // Told the moment by which the job must be over: a job whose printer has not answered yet
  // gives up at once, one that is being written or printed goes on until then.
  using OnStop = std::function<void(Clock::time_point cut_at)>;

  struct State;

  // A job's place among those in hand, from enter() until leave() or its end.
  class Entry {
  public:
    Entry() = default;
    ~Entry() { leave(); }
    Entry(Entry&& other) noexcept;
    Entry& operator=(Entry&& other) noexcept;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // The job is over: it is no longer told of the stop, and no longer waited for.
    void leave();

  private:
    friend class JobsInHand;
    // Shared, so that a job that outlives its printers (its last handler still queued on the
    // loop) leaves safely.
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  JobsInHand();

  // Counts a job as in hand until its entry leaves; `on_stop` runs when the stop comes. A job
  // that begins after the stop asks cutAt() itself.
  [[nodiscard]] Entry enter(OnStop on_stop);

  // The agent stops: every job in hand is told `cut_at`. The first stop counts.
  void stop(Clock::time_point cut_at);
  bool stopping() const { return cutAt().has_value(); }
  // The moment jobs in hand must be over by, once the stop has come.
  std::optional<Clock::time_point> cutAt() const;

  // `idle` runs once no job is in hand: inside this call when none is.
  void whenIdle(std::function<void()> idle);

private:
  std::shared_ptr<State> state_;
};
