// The contenders as child processes: start with extra environment and captured output, stop
// with a bounded wait, and read their resident memory and open descriptors from /proc.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

struct ChildSpec {
  std::vector<std::string> argv;
  std::string dir;                    // working directory
  std::string output_file;            // standard output and standard error go here
  std::vector<std::string> extra_env; // "NAME=value" added to ours
  int cpu = -1;                       // the only CPU it may run on; -1 leaves ours
};

// The child's pid, or -1 when it could not be started.
pid_t startChild(const ChildSpec& child);
// True when the child ended within `limit` (it is reaped either way once it ends).
bool waitChild(pid_t pid, std::chrono::milliseconds limit);
// Sends `signal`, waits up to `limit`, then kills the child; always reaps it.
void stopChild(pid_t pid, int signal, std::chrono::milliseconds limit);

// VmRSS in KiB from /proc/PID/status; -1 when unreadable.
long residentKiB(pid_t pid);
// Entries of /proc/PID/fd; -1 when unreadable.
int openDescriptors(pid_t pid);
// The last `lines` lines of a text file, for failure reports.
std::string tailOf(const std::string& path, int lines);
