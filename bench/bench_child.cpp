// Child processes for the benchmark: fork and exec with redirected output, bounded stops, and
// the /proc figures the report quotes.
#include "bench_child.hpp"

#include <csignal>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Runs a child from launch to reaping and reads its figures while it lives. startChild prepares
// the argument and environment arrays before the fork, so the child need not allocate. A failed
// open, chdir or exec shows up only as exit status 127, since the caller already has a valid pid.
// stopChild builds on waitChild, which polls and reaps.
extern char** environ;

pid_t startChild(const ChildSpec& child) {
  std::vector<std::string> env_text;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // A variable we set replaces one of the same name that we inherited.
    const std::string text = *entry;
    // The name keeps its "=", so an extra "LANG=C" replaces "LANG=en" but leaves "LANGUAGE=en"
    // alone.
    const std::string name = text.substr(0, text.find('=') + 1);
    bool replaced = false;
    for (const auto& extra : child.extra_env) {
      replaced = replaced || extra.rfind(name, 0) == 0;
    }
    if (!replaced) {
      env_text.push_back(text);
    }
  }
  env_text.insert(env_text.end(), child.extra_env.begin(), child.extra_env.end());
  // These pointers refer into `env_text`, which must not change from here until exec.
  std::vector<char*> env;
  for (auto& entry : env_text) {
    env.push_back(entry.data());
  }
  env.push_back(nullptr);
  std::vector<std::string> argv_text = child.argv;
  std::vector<char*> argv;
  for (auto& arg : argv_text) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  // A failed fork (-1) also returns here; only the child, which sees 0, goes on.
  if (pid != 0) {
    return pid;
  }
  // In the child: only async-signal-safe calls until exec.
  const int out = ::open(child.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The output file is opened before chdir, so a relative path is taken from the parent's
  // directory, while a relative argv[0] is resolved in `dir`.
  if (out < 0 || ::chdir(child.dir.c_str()) != 0) {
    ::_exit(127);
  }
  ::dup2(out, STDOUT_FILENO);
  ::dup2(out, STDERR_FILENO);
  const int null_in = ::open("/dev/null", O_RDONLY);
  ::dup2(null_in, STDIN_FILENO);
  // The agent watches SIGINT with sigwait; start every child with a clean signal mask.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (child.cpu >= 0) {
    cpu_set_t only{};
    CPU_ZERO(&only);
    CPU_SET(child.cpu, &only);
    ::sched_setaffinity(0, sizeof only, &only);
  }
  ::execve(argv[0], argv.data(), env.data());
  ::_exit(127);
}

bool waitChild(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    // An error, such as a child already reaped, counts as ended, so the loop does not run on to
    // the deadline.
    if (ended == pid || ended < 0) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void stopChild(pid_t pid, int signal, std::chrono::milliseconds limit) {
  // kill would take 0 or -1 as a whole group of processes, so a failed start must stop here.
  if (pid <= 0) {
    return;
  }
  ::kill(pid, signal);
  if (!waitChild(pid, limit)) {
    ::kill(pid, SIGKILL);
    waitChild(pid, std::chrono::seconds(5));
  }
}

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      // stol skips the blanks and stops at the unit: "VmRSS:  5120 kB" gives 5120.
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

int openDescriptors(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", ec);
  if (ec) {
    return -1;
  }
  int count = 0;
  for (const auto& entry : entries) {
    (void)entry;
    ++count;
  }
  return count;
}

std::string tailOf(const std::string& path, int lines) {
  std::ifstream file(path);
  std::deque<std::string> kept;
  std::string line;
  while (std::getline(file, line)) {
    kept.push_back(line);
    // Dropping the oldest line at once keeps at most `lines` in memory, however long the file is.
    if (static_cast<int>(kept.size()) > lines) {
      kept.pop_front();
    }
  }
  std::string text;
  for (const auto& entry : kept) {
    text += "    | " + entry + "\n";
  }
  return text;
}
