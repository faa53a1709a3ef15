// What a contender costs the machine, read from the kernel: CPU time, voluntary context
// switches and threads, of a whole process or of one thread of the harness (the floor's).
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

// A whole process (`tid` -1), or one thread `tid` of process `pid`.
struct Subject {
  pid_t pid = -1;
  pid_t tid = -1;
};

struct Counters {
  bool ok = false;
  double cpu_seconds = 0;      // user + system
  long voluntary_switches = 0; // summed over the subject's threads
};

// The counters so far. CPU time comes from the process's CPU clock, or /proc/PID/task/TID/schedstat
// for a thread: the user + system time /proc/PID/stat gives in clock ticks, to the nanosecond.
Counters readCounters(const Subject& subject);
// The thread ids of a process (/proc/PID/task), or just the subject's thread.
std::vector<pid_t> threadIds(const Subject& subject);
// Waits until every thread of the subject has been asleep ('S' in /proc/PID/task/TID/stat) in
// two readings in a row, so that a job finds the contender idle; false when `limit` ran out.
bool waitUntilAsleep(const Subject& subject, std::chrono::milliseconds limit);
// The name of each thread of a process (/proc/PID/task/*/comm), in thread-id order.
std::vector<std::string> threadNames(pid_t pid);
