// The jobs in hand, an intrusive list, and the stop. Everything runs on the link thread: no lock.
#include "print/jobs_in_hand.hpp"

#include <utility>

void JobsInHand::Job::leave() {
  if (owner_ != nullptr) {
    owner_->remove(*this);
  }
}

JobsInHand::~JobsInHand() {
  for (Job* job = first_; job != nullptr; job = std::exchange(job->next_, nullptr)) {
    job->owner_ = nullptr;
    job->previous_ = nullptr;
  }
}

void JobsInHand::enter(Job& job) {
  if (job.owner_ != nullptr) {
    return;
  }
  job.owner_ = this;
  job.previous_ = nullptr;
  job.next_ = first_;
  if (first_ != nullptr) {
    first_->previous_ = &job;
  }
  first_ = &job;
}

void JobsInHand::remove(Job& job) {
  if (job.previous_ != nullptr) {
    job.previous_->next_ = job.next_;
  } else {
    first_ = job.next_;
  }
  if (job.next_ != nullptr) {
    job.next_->previous_ = job.previous_;
  }
  job.owner_ = nullptr;
  job.previous_ = nullptr;
  job.next_ = nullptr;
  runIdleWaiters();
}

void JobsInHand::stop(Clock::time_point cut_at) {
  if (cut_at_) {
    return;
  }
  cut_at_ = cut_at;
  // A job told of the stop may leave inside the call: the list is walked again from its head
  // each time, to the first job not told yet. There are a handful at most.
  for (;;) {
    Job* job = first_;
    while (job != nullptr && job->told_) {
      job = job->next_;
    }
    if (job == nullptr) {
      return;
    }
    job->told_ = true;
    job->onStop(cut_at);
  }
}

void JobsInHand::whenIdle(std::function<void()> idle) {
  idle_waiters_.push_back(std::move(idle));
  runIdleWaiters();
}

void JobsInHand::runIdleWaiters() {
  if (first_ != nullptr || idle_waiters_.empty()) {
    return;
  }
  auto waiters = std::exchange(idle_waiters_, {});
  for (auto& waiter : waiters) {
    waiter();
  }
}
