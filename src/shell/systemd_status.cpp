// STATUS= lines for systemd, kept and sent again when its queue was full.
#include "shell/systemd_status.hpp"

#include "shell/systemd_notify.hpp"

#include <pthread.h>

SystemdStatus::SystemdStatus(std::string notify_socket, std::chrono::milliseconds retry_every)
    : notify_socket_(std::move(notify_socket)), retry_every_(retry_every) {}

SystemdStatus::~SystemdStatus() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  wake_.notify_all();
  if (retry_thread_.joinable()) {
    retry_thread_.join();
  }
}

void SystemdStatus::post(const std::string& line) {
  if (notify_socket_.empty()) {
    return;
  }
  const std::string state = "STATUS=" + line;
  {
    std::lock_guard lock(mu_);
    if (retrying_) {
      waiting_ = state; // goes out in place of the older one
      return;
    }
  }
  // Never waits: the link thread calls this.
  const SystemdNotifyResult sent = trySystemdNotify(state, notify_socket_, {});
  if (sent.outcome == SystemdNotifyResult::Outcome::sent) {
    return;
  }
  reportSystemdNotifyFailure(state, notify_socket_, sent.error);
  if (sent.outcome != SystemdNotifyResult::Outcome::queue_full) {
    return; // a socket that will never take it
  }
  // The thread before, if any, has ended: it clears `retrying_` on its way out.
  if (retry_thread_.joinable()) {
    retry_thread_.join();
  }
  std::lock_guard lock(mu_);
  waiting_ = state;
  retrying_ = true;
  retry_thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "systemd-status");
    retryUntilSent();
  });
}

// Tries the waiting line again every little while, quietly, until the queue takes it.
void SystemdStatus::retryUntilSent() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (wake_.wait_for(lock, retry_every_, [this] { return ending_; })) {
      return;
    }
    const std::string state = *waiting_;
    lock.unlock();
    const SystemdNotifyResult result = trySystemdNotify(state, notify_socket_, {});
    lock.lock();
    if (result.outcome == SystemdNotifyResult::Outcome::queue_full) {
      continue;
    }
    if (waiting_ == state) {
      waiting_.reset();
      retrying_ = false;
      return;
    }
    // A newer line came while this one went out: it is tried next.
  }
}
