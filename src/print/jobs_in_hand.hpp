// The print jobs being delivered at this moment, and the agent's stop as they see it. An
// interrupt must not cost a job: each job in hand is told that the stop has come and by when it
// must be over, and the agent ends once none is left. Link thread only.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

class JobsInHand {
public:
  using Clock = std::chrono::steady_clock;

  // A job being delivered, counted from enter() until leave() or its end. Every job passes
  // through here, so it costs a link in a list and nothing more.
  class Job {
  public:
    Job() = default;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // The agent stops: the job must be over by `cut_at`. It may end inside this call.
    virtual void onStop(Clock::time_point cut_at) = 0;
    // The job is over: no longer told of the stop, no longer waited for.
    void leave();

  protected:
    ~Job() { leave(); }
    // Where the job is in hand; none before enter(), after leave(), or once that is gone.
    JobsInHand* owner() const { return owner_; }

  private:
    friend class JobsInHand;
    JobsInHand* owner_ = nullptr;
    Job* previous_ = nullptr;
    Job* next_ = nullptr;
    bool told_ = false;
  };

  JobsInHand() = default;
  // A job still in hand (its last handler still queued on the loop) is let go.
  ~JobsInHand();
  JobsInHand(const JobsInHand&) = delete;
  JobsInHand& operator=(const JobsInHand&) = delete;

  // Counts `job` as in hand. A job that begins after the stop asks cutAt() itself.
  void enter(Job& job);

  // The agent stops: every job in hand is told `cut_at`. The first stop counts.
  void stop(Clock::time_point cut_at);
  bool stopping() const { return cut_at_.has_value(); }
  // The moment jobs in hand must be over by, once the stop has come.
  std::optional<Clock::time_point> cutAt() const { return cut_at_; }

  // `idle` runs once no job is in hand: inside this call when none is.
  void whenIdle(std::function<void()> idle);

private:
  void remove(Job& job);
  void runIdleWaiters();

  Job* first_ = nullptr;
  std::optional<Clock::time_point> cut_at_;
  std::vector<std::function<void()>> idle_waiters_;
};
