// The one timer behind every delivery's time limits on a loop.
#include "print/deadline_sweep.hpp"

#include <boost/asio/post.hpp>
#include <utility>
#include <vector>

boost::asio::execution_context::id DeadlineSweep::id;

DeadlineSweep::DeadlineSweep(boost::asio::io_context& io)
    : boost::asio::execution_context::service(io), timer_(io) {}

DeadlineSweep::~DeadlineSweep() {
  releaseLimits();
}

// The loop goes away: what the limits hold is let go without running.
void DeadlineSweep::shutdown() {
  releaseLimits();
}

// Each limit is unlinked before its function goes, as letting go of one may destroy others.
void DeadlineSweep::releaseLimits() {
  std::vector<std::function<void()>> held;
  while (first_ != nullptr) {
    Limit& limit = *first_;
    held.push_back(std::move(limit.expired_));
    remove(limit);
  }
  set_for_.reset();
  held.clear();
}

void DeadlineSweep::Limit::arm(boost::asio::io_context& io, Clock::time_point deadline,
                               std::function<void()> expired) {
  auto& sweep = boost::asio::use_service<DeadlineSweep>(io);
  if (sweep_ != &sweep) {
    cancel();
    sweep.add(*this);
  }
  deadline_ = deadline;
  expired_ = std::move(expired);
  sweep.setFor(deadline);
}

void DeadlineSweep::Limit::cancel() {
  if (sweep_ == nullptr) {
    return;
  }
  sweep_->remove(*this);
  auto held = std::move(expired_); // may hold what owns this limit: let go last
  expired_ = nullptr;
}

void DeadlineSweep::add(Limit& limit) {
  limit.sweep_ = this;
  limit.previous_ = nullptr;
  limit.next_ = first_;
  if (first_ != nullptr) {
    first_->previous_ = &limit;
  }
  first_ = &limit;
}

void DeadlineSweep::remove(Limit& limit) {
  if (limit.previous_ != nullptr) {
    limit.previous_->next_ = limit.next_;
  } else {
    first_ = limit.next_;
  }
  if (limit.next_ != nullptr) {
    limit.next_->previous_ = limit.previous_;
  }
  limit.sweep_ = nullptr;
  limit.previous_ = limit.next_ = nullptr;
}

// The timer waits for the earliest deadline there is, or an earlier one: a limit that ended
// before it leaves it set, and it only costs a wake-up that finds nothing due.
void DeadlineSweep::setFor(Clock::time_point deadline) {
  if (set_for_ && *set_for_ <= deadline) {
    return;
  }
  set_for_ = deadline;
  const unsigned setting = ++settings_;
  timer_.expires_at(deadline);
  timer_.async_wait([this, setting](const boost::system::error_code& ec) {
    if (!ec) {
      onTimer(setting);
    }
  });
}

void DeadlineSweep::onTimer(unsigned setting) {
  if (setting != settings_) {
    return; // set again since: an expiry already on its way is stale
  }
  set_for_.reset();
  const Clock::time_point now = Clock::now();
  std::vector<std::function<void()>> due;
  std::optional<Clock::time_point> earliest_left;
  for (Limit* limit = first_; limit != nullptr;) {
    Limit* next = limit->next_;
    if (limit->deadline_ <= now) {
      due.push_back(std::move(limit->expired_));
      limit->expired_ = nullptr;
      remove(*limit);
    } else if (!earliest_left || limit->deadline_ < *earliest_left) {
      earliest_left = limit->deadline_;
    }
    limit = next;
  }
  if (earliest_left) {
    setFor(*earliest_left);
  }
  // In the order they were found; each may arm or cancel limits, this one's included. One that
  // throws does not cost the others their limit: they run on the next turn of the loop.
  for (std::size_t k = 0; k < due.size(); ++k) {
    try {
      due[k]();
    } catch (...) {
      for (std::size_t rest = k + 1; rest < due.size(); ++rest) {
        boost::asio::post(timer_.get_executor(), std::move(due[rest]));
      }
      throw;
    }
  }
}
