// strace -c attached to a running contender, detached with SIGINT, its summary parsed.
#include "bench_syscalls.hpp"

#include "bench_child.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// straceInstalled tests this path and the constructor starts it, so a strace installed elsewhere
// counts as not installed.
constexpr const char* kStrace = "/usr/bin/strace";

// The TracerPid line of a thread; -1 when the thread is gone.
pid_t tracerOf(pid_t pid, pid_t tid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
  const std::string key = "TracerPid:";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) {
      // std::stol skips the tab after the colon, so "TracerPid:", a tab and "4711" give 4711. The
      // kernel writes 0 for a thread that nobody traces.
      return static_cast<pid_t>(std::stol(line.substr(key.size())));
    }
  }
  return -1;
}

// The threads are listed anew at each call, so ones started meanwhile are included. A thread that
// ends between the listing and the reading gives -1 and so a false, which the next poll settles.
bool allTracedBy(const Subject& subject, pid_t tracer) {
  const std::vector<pid_t> ids = threadIds(subject);
  return std::all_of(ids.begin(), ids.end(),
                     [&](pid_t tid) { return tracerOf(subject.pid, tid) == tracer; });
}

bool isCount(const std::string& word) {
  return !word.empty() && word.find_first_not_of("0123456789") == std::string::npos;
}

} // namespace

bool straceInstalled() {
  return ::access(kStrace, X_OK) == 0;
}

SyscallTrace::SyscallTrace(const Subject& subject, const std::string& output_file,
                           const std::string& log_file)
    : subject_(subject), output_file_(output_file), log_file_(log_file) {
  if (!straceInstalled()) {
    error_ = "strace is not installed";
    return;
  }
  std::vector<std::string> argv{kStrace, "-c", "-o", output_file};
  // A thread id limits the trace to that one thread. Otherwise -f makes strace attach to all
  // threads of the process and follow new ones.
  if (subject.tid > 0) {
    argv.insert(argv.end(), {"-p", std::to_string(subject.tid)});
  } else {
    argv.insert(argv.end(), {"-f", "-p", std::to_string(subject.pid)});
  }
  strace_pid_ = startChild(ChildSpec{argv, "/", log_file, {}});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Calls made before strace has attached would be missing from the counts, so the constructor
  // returns only when every listed thread names strace as its tracer.
  while (!allTracedBy(subject, strace_pid_)) {
    // A zero wait only asks whether strace has ended. The id is then forgotten, since the system
    // may give a reaped id to another process, which stop() must not signal.
    if (waitChild(strace_pid_, std::chrono::milliseconds(0))) {
      strace_pid_ = -1; // ended and reaped
    }
    if (strace_pid_ < 0 || std::chrono::steady_clock::now() >= deadline) {
      error_ = "strace did not attach:\n" + tailOf(log_file, 5);
      stop();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Ends a strace that finish() never stopped. After finish() or a failed attach the id is -1 and
// stopChild is called with that, so it has to accept it.
SyscallTrace::~SyscallTrace() {
  stop();
}

void SyscallTrace::stop() {
  // SIGINT makes an attached strace detach, print its summary and end.
  stopChild(strace_pid_, SIGINT, std::chrono::seconds(10));
  strace_pid_ = -1;
}

std::optional<SyscallCounts> SyscallTrace::finish() {
  if (!ok()) {
    return std::nullopt;
  }
  // Must come before the reading: strace writes its summary only when it ends.
  stop();
  std::ifstream summary(output_file_);
  const std::string text((std::istreambuf_iterator<char>(summary)),
                         std::istreambuf_iterator<char>());
  SyscallCounts counts = parseStraceSummary(text);
  if (counts.empty()) {
    error_ = "strace left no summary:\n" + tailOf(log_file_, 5);
    return std::nullopt;
  }
  return counts;
}

SyscallCounts parseStraceSummary(const std::string& text) {
  // "% time  seconds  usecs/call  calls  [errors]  syscall": the calls are the fourth column,
  // the name the last; the errors column is blank for calls that never failed.
  SyscallCounts counts;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words_of_line(line);
    const std::vector<std::string> words{std::istream_iterator<std::string>(words_of_line),
                                         std::istream_iterator<std::string>()};
    // The size is tested first so that words[3] exists. The header and the dashes have no number
    // in that column. "45.00 0.000900 9 100 sendto" gives 100 for sendto; with an errors column
    // there are six words, but the calls stay fourth and the name last.
    if (words.size() < 5 || !isCount(words[3]) || words.back() == "total") {
      continue;
    }
    counts[words.back()] += std::stol(words[3]);
  }
  return counts;
}
