// Local print queues: a job is handed to the spooler by running lpr with the bytes on its
// standard input. No shell is involved, so a queue name reaches lpr as one argument.
#include "print/local_printer.hpp"

#include "shell/app_log.hpp"
#include "shell/console.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

constexpr const char* kEnvPath = "/usr/bin/env";
constexpr const char* kLprPath = "/usr/bin/lpr";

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
// gets its own end through dup2, which clears the flag on the copy.
bool makePipe(Pipe& pipe) {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
    return false;
  }
  pipe.read_end.reset(fds[0]);
  pipe.write_end.reset(fds[1]);
  return true;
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

// Waits for `pid`, retrying when a signal interrupts the wait.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// "/usr/bin/env bash -c 'type lpr'" with no input and its output discarded. Returns the
// failure's description, or an empty text when lpr is on the search path.
std::string checkLprAvailable() {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const std::array<char*, 5> argv{const_cast<char*>(kEnvPath), const_cast<char*>("bash"),
                                  const_cast<char*>("-c"), const_cast<char*>("type lpr"), nullptr};
  pid_t pid = 0;
  const int spawn_error = ::posix_spawn(&pid, kEnvPath, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawn_error != 0) {
    return std::string("cannot run ") + kEnvPath + ": " + std::strerror(spawn_error);
  }
  const int status = reap(pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return {};
  }
  return describeStatus(status);
}

// Writes all of `data` into lpr's standard input, then closes it so lpr sees the end of the
// job. A failed write (lpr already gone) ends the feeding; the pipe is closed all the same.
void feedPrinter(int pipe_fd, std::string_view data) {
  // A write into a pipe whose reader has ended raises SIGPIPE on this thread. Blocked here, it
  // stays pending on this thread and is dropped with it, so it never ends the agent.
  sigset_t sigpipe;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &sigpipe, nullptr);

  FileDescriptor pipe(pipe_fd);
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(pipe.get(), data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  pipe.close();
  // Take back a SIGPIPE this thread may have raised, so it is not left pending.
  const timespec no_wait{};
  while (::sigtimedwait(&sigpipe, nullptr, &no_wait) == SIGPIPE) {
  }
}

struct LprRun {
  bool ended = false; // false when the time limit ran out first
  int status = 0;
};

// Waits for lpr to end while reading its output, so lpr never blocks on a full output pipe.
// The output itself is not used.
LprRun waitForLpr(pid_t pid, int output_fd, std::chrono::milliseconds limit) {
  // glibc 2.36 declares pidfd_open without C linkage, so the system call is made directly.
  FileDescriptor process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string output;
  std::array<char, 4096> buffer{};
  bool output_open = true;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return {};
    }
    std::array<pollfd, 2> watched{
        {{process.get(), POLLIN, 0}, {output_open ? output_fd : -1, POLLIN, 0}}};
    // Without a pidfd (a very old kernel) the end of lpr is noticed on a short tick.
    const int timeout =
        static_cast<int>(process.get() >= 0 ? left.count() : std::min<long>(left.count(), 50));
    const int ready = ::poll(watched.data(), watched.size(), timeout);
    if (ready < 0 && errno != EINTR) {
      return {};
    }
    if (output_open && (watched[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = ::read(output_fd, buffer.data(), buffer.size());
      if (n > 0) {
        output.append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        output_open = false;
      }
    }
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      return {true, status};
    }
  }
}

} // namespace

LocalPrintResult localPrint(const std::string& printer, std::string_view data,
                            const LocalPrinterLimits& limits) {
  printLine("LINUX USB PRINT!");

  // Is the spooler installed at all? Checked for every job, as CUPS may come and go.
  if (std::string failure = checkLprAvailable(); !failure.empty()) {
    printLine("Error type lpr");
    app_log.add("Error: lpr command not found. Is CUPS installed?");
    printLine(failure);
    return {failure};
  }

  // lpr reads the job from one pipe and writes its output, both streams together, to another.
  Pipe input;
  Pipe output;
  if (!makePipe(input) || !makePipe(output)) {
    printLine("Error creating local printer pipe.");
    return {"Error creating local printer pipe."};
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input.read_end.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, output.write_end.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, output.write_end.get(), 2);
  const std::array<char*, 5> argv{const_cast<char*>(kLprPath), const_cast<char*>("-l"),
                                  const_cast<char*>("-P"), const_cast<char*>(printer.c_str()),
                                  nullptr};
  pid_t pid = 0;
  const int spawn_error = ::posix_spawn(&pid, kLprPath, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Only lpr may hold the reading end: a write after lpr has ended must fail, not block.
  input.read_end.close();
  output.write_end.close();
  if (spawn_error != 0) {
    printLine("Error getting command output.");
    return {std::string("cannot start ") + kLprPath + ": " + std::strerror(spawn_error)};
  }

  std::thread feeder(feedPrinter, input.write_end.release(), data);
  const LprRun run = waitForLpr(pid, output.read_end.get(), limits.lpr_run);
  if (!run.ended) {
    // A spooler that hangs must not hold the link for ever.
    ::kill(pid, SIGKILL);
    reap(pid);
  }
  // lpr has ended, so a write still pending fails with EPIPE and the feeder returns.
  feeder.join();

  if (!run.ended) {
    printLine("Error getting command output.");
    return {"lpr did not finish in time"};
  }
  if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0) {
    printLine("Error getting command output.");
    return {describeStatus(run.status)};
  }
  return {};
}
