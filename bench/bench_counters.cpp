// CPU time, voluntary context switches and thread names from /proc and the CPU clocks.
#include "bench_counters.hpp"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

std::string taskDir(pid_t pid, pid_t tid) {
  return "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
}

// voluntary_ctxt_switches of one thread; -1 when it is gone.
long voluntarySwitches(const std::string& task_dir) {
  std::ifstream status(task_dir + "/status");
  const std::string key = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) {
      return std::stol(line.substr(key.size()));
    }
  }
  return -1;
}

double processCpuSeconds(pid_t pid) {
  clockid_t clock{};
  timespec used{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &used) != 0) {
    return -1;
  }
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

// The first field of schedstat is the thread's time on a CPU in nanoseconds.
double threadCpuSeconds(const std::string& task_dir) {
  std::ifstream schedstat(task_dir + "/schedstat");
  double nanoseconds = -1;
  if (!(schedstat >> nanoseconds)) {
    return -1;
  }
  return nanoseconds / 1e9;
}

// The state letter of a thread: 'R' running, 'S' asleep, 't' stopped by a tracer, ...
char stateOf(const std::string& task_dir) {
  std::ifstream stat(task_dir + "/stat");
  std::string text;
  std::getline(stat, text);
  // The state follows the command name, which ends with the last ')'.
  const std::size_t end_of_name = text.rfind(')');
  return end_of_name != std::string::npos && end_of_name + 2 < text.size() ? text[end_of_name + 2]
                                                                           : '?';
}

bool allAsleep(const Subject& subject) {
  const std::vector<pid_t> ids = threadIds(subject);
  return std::all_of(ids.begin(), ids.end(),
                     [&](pid_t tid) { return stateOf(taskDir(subject.pid, tid)) == 'S'; });
}

} // namespace

bool waitUntilAsleep(const Subject& subject, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int asleep_in_a_row = 0;
  while (asleep_in_a_row < 2) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    asleep_in_a_row = allAsleep(subject) ? asleep_in_a_row + 1 : 0;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

std::vector<pid_t> threadIds(const Subject& subject) {
  if (subject.tid > 0) {
    return {subject.tid};
  }
  std::vector<pid_t> ids;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(subject.pid) + "/task", ec)) {
    ids.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

Counters readCounters(const Subject& subject) {
  Counters counters;
  if (subject.pid <= 0) {
    return counters;
  }
  counters.cpu_seconds = subject.tid > 0 ? threadCpuSeconds(taskDir(subject.pid, subject.tid))
                                         : processCpuSeconds(subject.pid);
  const std::vector<pid_t> ids = threadIds(subject);
  for (const pid_t tid : ids) {
    // A thread that ended between the listing and the read adds nothing.
    counters.voluntary_switches += std::max(0L, voluntarySwitches(taskDir(subject.pid, tid)));
  }
  counters.ok = counters.cpu_seconds >= 0 && !ids.empty();
  return counters;
}

std::vector<std::string> threadNames(pid_t pid) {
  std::vector<std::string> names;
  for (const pid_t tid : threadIds(Subject{pid, -1})) {
    std::ifstream comm(taskDir(pid, tid) + "/comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}
