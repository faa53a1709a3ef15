// The child watch. A wake of the pidfd that finds the child still there (nothing in the kernel is
// known to do it, but nothing promises it either) waits again, rather than leaving the child to
// the limit.
#include "print/child_watch.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <csignal>
#include <memory>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

class WatchedChild final : public ChildWatch, public std::enable_shared_from_this<WatchedChild> {
public:
  WatchedChild(asio::io_context& io, pid_t pid, std::chrono::milliseconds limit, ChildEnded done)
      : pid_(pid), done_(std::move(done)), wake_(io), tick_(io), limit_timer_(io) {
    limit_timer_.expires_after(limit);
  }

  bool cutAt(std::chrono::steady_clock::time_point cut_at) override {
    if (reaped_ || killed_ || !done_ || cut_at >= limit_timer_.expiry()) {
      return false;
    }
    limit_timer_.expires_at(cut_at);
    limit_timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec) {
        self->kill();
        self->finish(false, 0);
      }
    });
    return true;
  }

  // Waits on `wake_fd`, or with ticks when there is none (-1).
  void start(int wake_fd) {
    limit_timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec) {
        self->kill();
      }
    });
    error_code ec;
    if (wake_fd >= 0) {
      wake_.assign(wake_fd, ec);
      if (ec) {
        ::close(wake_fd);
      }
    }
    if (wake_fd < 0 || ec) {
      waitWithTicks();
      return;
    }
    waitForWake();
  }

private:
  enum class Reaped { now, not_yet, elsewhere };

  void waitForWake() {
    wake_.async_wait(asio::posix::stream_descriptor::wait_read,
                     [self = shared_from_this()](const error_code& ec) {
                       if (!ec && self->reap() == Reaped::not_yet) {
                         self->waitForWake();
                       }
                     });
  }

  void waitWithTicks() {
    tick_.expires_after(std::chrono::milliseconds(50));
    tick_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec && self->reap() != Reaped::now) {
        self->waitWithTicks();
      }
    });
  }

  // Reaps the child if it has ended. "Elsewhere" when it is not ours to reap any more (the
  // agent's own parent left SIGCHLD ignored): the limit decides then.
  Reaped reap() {
    if (reaped_) {
      return Reaped::now;
    }
    int status = 0;
    pid_t got = 0;
    do {
      got = ::waitpid(pid_, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0) {
      return Reaped::not_yet;
    }
    if (got != pid_) {
      return Reaped::elsewhere;
    }
    reaped_ = true;
    limit_timer_.cancel();
    tick_.cancel();
    error_code ignored;
    wake_.close(ignored);
    finish(!killed_, status);
    return Reaped::now;
  }

  // A child that hangs must not hold the link for ever. Its end comes the same way.
  void kill() {
    if (reaped_ || killed_) {
      return;
    }
    killed_ = true;
    ::kill(pid_, SIGKILL);
    limit_timer_.expires_after(child_kill_limit);
    limit_timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec) {
        self->finish(false, 0);
      }
    });
  }

  void finish(bool ended, int status) {
    if (!done_) {
      return;
    }
    auto done = std::move(done_);
    done_ = nullptr;
    done(ended, status);
  }

  pid_t pid_;
  ChildEnded done_;
  asio::posix::stream_descriptor wake_;
  asio::steady_timer tick_;
  asio::steady_timer limit_timer_;
  bool killed_ = false;
  bool reaped_ = false;
};

} // namespace

std::shared_ptr<ChildWatch> watchChild(asio::io_context& io, pid_t pid,
                                       std::chrono::milliseconds limit, ChildEnded done) {
  // glibc 2.36 declares pidfd_open without C linkage, so the system call is made directly.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return watchChildWokenBy(io, pid, pidfd, limit, std::move(done));
}

std::shared_ptr<ChildWatch> watchChildWokenBy(asio::io_context& io, pid_t pid, int wake_fd,
                                              std::chrono::milliseconds limit, ChildEnded done) {
  auto watch = std::make_shared<WatchedChild>(io, pid, limit, std::move(done));
  watch->start(wake_fd);
  return watch;
}
