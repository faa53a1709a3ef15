// The jobs in hand and the stop. Everything runs on the link thread: no lock.
#include "print/jobs_in_hand.hpp"

#include <map>
#include <utility>
#include <vector>

struct JobsInHand::State {
  std::map<std::uint64_t, OnStop> jobs;
  std::uint64_t next_id = 1;
  std::optional<Clock::time_point> cut_at;
  std::vector<std::function<void()>> idle_waiters;

  void runIdleWaiters() {
    if (!jobs.empty()) {
      return;
    }
    auto waiters = std::exchange(idle_waiters, {});
    for (auto& waiter : waiters) {
      waiter();
    }
  }
};

JobsInHand::Entry::Entry(Entry&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

JobsInHand::Entry& JobsInHand::Entry::operator=(Entry&& other) noexcept {
  if (this != &other) {
    leave();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void JobsInHand::Entry::leave() {
  const auto state = std::exchange(state_, nullptr);
  if (!state) {
    return;
  }
  state->jobs.erase(id_);
  state->runIdleWaiters();
}

JobsInHand::JobsInHand() : state_(std::make_shared<State>()) {}

JobsInHand::Entry JobsInHand::enter(OnStop on_stop) {
  Entry entry;
  entry.state_ = state_;
  entry.id_ = state_->next_id++;
  state_->jobs.emplace(entry.id_, std::move(on_stop));
  return entry;
}

void JobsInHand::stop(Clock::time_point cut_at) {
  if (state_->cut_at) {
    return;
  }
  state_->cut_at = cut_at;
  // A job told of the stop may end inside the call, and others with it: each is looked up again.
  std::vector<std::uint64_t> ids;
  ids.reserve(state_->jobs.size());
  for (const auto& [id, on_stop] : state_->jobs) {
    ids.push_back(id);
  }
  for (const std::uint64_t id : ids) {
    const auto found = state_->jobs.find(id);
    if (found == state_->jobs.end()) {
      continue;
    }
    const OnStop on_stop = found->second;
    on_stop(cut_at);
  }
}

std::optional<JobsInHand::Clock::time_point> JobsInHand::cutAt() const {
  return state_->cut_at;
}

void JobsInHand::whenIdle(std::function<void()> idle) {
  state_->idle_waiters.push_back(std::move(idle));
  state_->runIdleWaiters();
}
