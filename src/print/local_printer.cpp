// Local print queues: a job is handed to the spooler by running lpr with the bytes on its
// standard input. No shell is involved, so a queue name reaches lpr as one argument. Everything
// runs on the link's io_context: the job is fed into lpr's pipe, lpr's output drained and its end
// noticed (through a pidfd) without a thread of their own.
#include "print/local_printer.hpp"

#include "print/child_watch.hpp"
#include "print/jobs_in_hand.hpp"
#include "print/spawn_child.hpp"
#include "shell/app_log.hpp"
#include "shell/console.hpp"
#include "shell/file_io.hpp"

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr const char* kEnvPath = "/usr/bin/env";
constexpr const char* kLprPath = "/usr/bin/lpr";
// `type lpr` is a shell built-in: it answers at once unless the machine is in trouble.
constexpr std::chrono::seconds kLprCheckLimit{10};

// Closes a descriptor once, when it leaves scope or when closed early.
class FileDescriptor {
public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { close(); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    close();
    fd_ = fd;
  }
  void close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

private:
  int fd_;
};

struct Pipe {
  FileDescriptor read_end;
  FileDescriptor write_end;
};

// Both ends close on exec, so no other child of the agent keeps a copy; the spawned program
// gets its own end through dup2, which clears the flag on the copy. Our ends do not block: the
// loop waits for them.
bool makePipe(Pipe& pipe) {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
    return false;
  }
  pipe.read_end.reset(fds[0]);
  pipe.write_end.reset(fds[1]);
  // The child's ends block as a program's standard streams are expected to.
  return true;
}

void makeBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) {
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) {
    return "exit status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return std::string("signal: ") + ::strsignal(WTERMSIG(status));
  }
  return "unknown status";
}

// One write into a pipe whose reader may have gone. That raises SIGPIPE on the writing thread:
// it is blocked for the write and, if raised by it, taken back, so it never ends the agent.
ssize_t writeWithoutSigpipe(int fd, const char* data, std::size_t size) {
  sigset_t sigpipe;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &sigpipe, &old_mask);
  ssize_t written = 0;
  do {
    written = ::write(fd, data, size);
  } while (written < 0 && errno == EINTR);
  const int write_errno = errno;
  if (written < 0 && write_errno == EPIPE) {
    const timespec no_wait{};
    while (::sigtimedwait(&sigpipe, nullptr, &no_wait) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = write_errno;
  return written;
}

// Writes all of `data` into lpr's standard input, then closes it so lpr sees the end of the
// job. A failed write (lpr already gone) ends the feeding; the pipe is closed all the same.
class PrinterFeed : public std::enable_shared_from_this<PrinterFeed> {
public:
  PrinterFeed(asio::io_context& io, int pipe_fd, std::string_view data)
      : pipe_(io, pipe_fd), data_(data) {}

  void start() { writeRest(); }

  // lpr has ended: whatever it did not read is of no use any more.
  void abandon() {
    if (!finished_) {
      error_code ignored;
      pipe_.cancel(ignored);
      finish();
    }
  }

private:
  void writeRest() {
    while (written_ < data_.size()) {
      const ssize_t n = writeWithoutSigpipe(pipe_.native_handle(), data_.data() + written_,
                                            data_.size() - written_);
      if (n > 0) {
        written_ += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pipe_.async_wait(asio::posix::stream_descriptor::wait_write,
                         [self = shared_from_this()](const error_code& ec) {
                           if (!ec && !self->finished_) {
                             self->writeRest();
                           }
                         });
        return;
      }
      break; // lpr is gone
    }
    finish();
  }

  void finish() {
    if (finished_) {
      return;
    }
    finished_ = true;
    error_code ignored;
    pipe_.close(ignored);
  }

  asio::posix::stream_descriptor pipe_;
  std::string_view data_;
  std::size_t written_ = 0;
  bool finished_ = false;
};

std::shared_ptr<PrinterFeed> feedPrinter(asio::io_context& io, int pipe_fd, std::string_view data) {
  auto feed = std::make_shared<PrinterFeed>(io, pipe_fd, data);
  feed->start();
  return feed;
}

// Reads lpr's output until it ends, so lpr never blocks on a full output pipe. The output itself
// is not used.
class OutputDrain : public std::enable_shared_from_this<OutputDrain> {
public:
  OutputDrain(asio::io_context& io, int fd) : pipe_(io, fd) {}

  void start() {
    pipe_.async_read_some(asio::buffer(buffer_),
                          [self = shared_from_this()](const error_code& ec, std::size_t) {
                            if (!ec) {
                              self->start();
                            }
                          });
  }

  void stop() {
    error_code ignored;
    pipe_.close(ignored);
  }

private:
  asio::posix::stream_descriptor pipe_;
  std::array<char, 4096> buffer_{};
};

class LocalPrintOp final : public std::enable_shared_from_this<LocalPrintOp>,
                           public JobsInHand::Job {
public:
  LocalPrintOp(asio::io_context& io, std::string printer, std::string_view data,
               const LocalPrinterLimits& limits, std::function<void(LocalPrintResult)> done,
               LocalPrintLines lines, JobsInHand* in_hand)
      : io_(io), printer_(std::move(printer)), data_(data), limits_(limits), done_(std::move(done)),
        lines_(lines), in_hand_(in_hand) {}

  void start() {
    if (in_hand_ != nullptr) {
      in_hand_->enter(*this);
    }
    say("LINUX USB PRINT!", Severity::info);
    checkLprAvailable();
  }

private:
  using Failure = LocalPrintResult::Failure;

  void onStop(std::chrono::steady_clock::time_point /*cut_at*/) override { applyStop(); }

  // The agent stops: the child that runs (the check or lpr) may go on until the stop's deadline.
  void applyStop() {
    if (owner() == nullptr || !watch_) {
      return;
    }
    if (const auto cut_at = owner()->cutAt(); cut_at && watch_->cutAt(*cut_at)) {
      cut_by_stop_ = true;
    }
  }

  void say(const std::string& line, Severity severity = Severity::error) const {
    if (lines_ == LocalPrintLines::shown) {
      printLine(line, severity);
    }
  }

  // Is the spooler installed at all? Checked for every job, as CUPS may come and go:
  // "/usr/bin/env bash -c 'type lpr'" with no input and its output discarded.
  void checkLprAvailable() {
    const std::array<char*, 5> argv{const_cast<char*>(kEnvPath), const_cast<char*>("bash"),
                                    const_cast<char*>("-c"), const_cast<char*>("type lpr"),
                                    nullptr};
    const SpawnedChild check = spawnChild(kEnvPath, argv.data(), ChildStreams{});
    if (!check.ok()) {
      lprMissing(std::string("cannot run ") + kEnvPath + ": " + osErrorText(check.error));
      return;
    }
    watch(check.pid, kLprCheckLimit, [self = shared_from_this()](bool ended, int status) {
      if (!ended && self->cut_by_stop_) {
        self->finish(Failure::cut_at_stop, "the check for lpr was cut at the agent's stop");
        return;
      }
      if (!ended) {
        self->lprMissing("the check for lpr did not finish in time");
        return;
      }
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        self->lprMissing(describeStatus(status));
        return;
      }
      self->runLpr();
    });
  }

  // Watches the child that runs now (the check, then lpr), which the agent's stop may cut.
  void watch(pid_t pid, std::chrono::milliseconds limit, ChildEnded done) {
    cut_by_stop_ = false;
    watch_ = watchChild(io_, pid, limit, std::move(done));
    applyStop();
  }

  void lprMissing(const std::string& failure) {
    say("Error type lpr");
    if (lines_ == LocalPrintLines::shown) {
      app_log.add("Error: lpr command not found. Is CUPS installed?");
    }
    say(failure);
    finish(Failure::no_lpr, failure);
  }

  void runLpr() {
    // lpr reads the job from one pipe and writes its output, both streams together, to another.
    Pipe input;
    Pipe output;
    if (!makePipe(input) || !makePipe(output)) {
      say("Error creating local printer pipe.");
      finish(Failure::no_pipe, "Error creating local printer pipe.");
      return;
    }
    makeBlocking(input.read_end.get());
    makeBlocking(output.write_end.get());

    const std::array<char*, 5> argv{const_cast<char*>(kLprPath), const_cast<char*>("-l"),
                                    const_cast<char*>("-P"), const_cast<char*>(printer_.c_str()),
                                    nullptr};
    const SpawnedChild lpr = spawnChild(
        kLprPath, argv.data(),
        ChildStreams{input.read_end.get(), output.write_end.get(), output.write_end.get()});
    // Only lpr may hold the reading end: a write after lpr has ended must fail, not block.
    input.read_end.close();
    output.write_end.close();
    if (!lpr.ok()) {
      say("Error getting command output.");
      finish(Failure::lpr_not_started,
             std::string("cannot start ") + kLprPath + ": " + osErrorText(lpr.error));
      return;
    }

    drain_ = std::make_shared<OutputDrain>(io_, output.read_end.release());
    drain_->start();
    feed_ = feedPrinter(io_, input.write_end.release(), data_);
    watch(lpr.pid, limits_.lpr_run,
          [self = shared_from_this()](bool ended, int status) { self->lprEnded(ended, status); });
  }

  // localPrint is over once lpr has ended: a write still pending can only fail now, so its input
  // is closed here.
  void lprEnded(bool ended, int status) {
    feed_->abandon();
    drain_->stop();
    if (!ended && cut_by_stop_) {
      finish(Failure::cut_at_stop, "lpr was killed at the agent's stop");
      return;
    }
    if (!ended) {
      say("Error getting command output.");
      finish(Failure::lpr_too_slow, "lpr did not finish in time");
      return;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      say("Error getting command output.");
      finish(Failure::lpr_failed, describeStatus(status));
      return;
    }
    finish(Failure::none, {});
  }

  void finish(Failure failure, std::string error) {
    watch_.reset();
    // The job is in hand until the caller has had its outcome, and kept it if it must.
    asio::post(io_, [self = shared_from_this(), done = std::move(done_), failure,
                     error = std::move(error)]() mutable {
      done(LocalPrintResult{failure, std::move(error)});
      self->leave();
    });
  }

  asio::io_context& io_;
  std::string printer_;
  std::string_view data_;
  LocalPrinterLimits limits_;
  std::function<void(LocalPrintResult)> done_;
  std::shared_ptr<PrinterFeed> feed_;
  std::shared_ptr<OutputDrain> drain_;
  LocalPrintLines lines_;
  JobsInHand* in_hand_;
  std::shared_ptr<ChildWatch> watch_; // the child that runs now: the check, then lpr
  bool cut_by_stop_ = false;
};

} // namespace

void localPrint(asio::io_context& io, const std::string& printer, std::string_view data,
                const LocalPrinterLimits& limits, std::function<void(LocalPrintResult)> done,
                LocalPrintLines lines, JobsInHand* in_hand) {
  std::make_shared<LocalPrintOp>(io, printer, data, limits, std::move(done), lines, in_hand)
      ->start();
}
