// System calls per job: `strace -c` attached to a contender for one phase and detached after
// it, so that neither its start nor the timed phases are traced.
#pragma once

#include "bench_counters.hpp"

#include <map>
#include <optional>
#include <string>

// True when strace is there to count system calls.
bool straceInstalled();

// Calls of each system call, by name.
using SyscallCounts = std::map<std::string, long>;

class SyscallTrace {
public:
  // Attaches `strace -c -o output_file` to the subject: with -f to every thread of a process
  // and any it starts, or to the one thread. Waits (at most 10 s) until every thread is traced.
  // strace's own messages go to `log_file`.
  SyscallTrace(const Subject& subject, const std::string& output_file, const std::string& log_file);
  ~SyscallTrace();
  SyscallTrace(const SyscallTrace&) = delete;
  SyscallTrace& operator=(const SyscallTrace&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // Detaches and reads strace's summary; nothing (and error() says why) on failure.
  std::optional<SyscallCounts> finish();

private:
  void stop();

  Subject subject_;
  std::string output_file_;
  std::string log_file_;
  pid_t strace_pid_ = -1;
  std::string error_;
};

// The calls column of a `strace -c` summary, by name; the total line is left out.
SyscallCounts parseStraceSummary(const std::string& text);
