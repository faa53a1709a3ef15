// fork and exec of the agent with a clean environment: no proxy variables, no NOTIFY_SOCKET.
#include "chaos/agent_process.hpp"

#include <array>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Turns a waitpid status into words; a child that never became the agent shows here as "exit
// status 126" or "exit status 127".
std::string describeStatus(int status) {
  if (WIFEXITED(status)) {
    return "exit status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return "signal " + std::to_string(WTERMSIG(status));
  }
  return "status " + std::to_string(status);
}

} // namespace

AgentProcess::AgentProcess(std::string binary, std::string conf_path, std::string log_path,
                           std::vector<std::string> environment)
    : binary_(std::move(binary)), conf_path_(std::move(conf_path)),
      environment_(std::move(environment)), console_(std::move(log_path)) {}

AgentProcess::~AgentProcess() {
  kill();
}

void AgentProcess::kill() {
  // The guard matters: a pid of -1 would send SIGKILL to every process the soak may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

bool AgentProcess::start() {
  const std::string directory = conf_path_.substr(0, conf_path_.rfind('/'));
  // Arguments and environment are built before the fork: the console's reader thread may hold the
  // heap's lock at that moment, and the child must not wait for it.
  std::string arg0 = binary_;
  std::string arg1 = "-c";
  std::string arg2 = conf_path_;
  std::array<char*, 4> argv = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "TZ=UTC"};
  environment.insert(environment.end(), environment_.begin(), environment_.end());
  std::vector<char*> envp;
  // The pointers lead into the strings of `environment`, which must not grow or change from here
  // to execve.
  envp.reserve(environment.size() + 1);
  for (std::string& entry : environment) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  const int log = console_.attach();
  if (log < 0) {
    return false;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(log);
    return false;
  }
  if (child == 0) {
    const int nothing = ::open("/dev/null", O_RDONLY);
    if (log < 0 || nothing < 0 || ::chdir(directory.c_str()) != 0) {
      ::_exit(126);
    }
    ::dup2(nothing, STDIN_FILENO);
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    // An agent must not outlive a soak that ended without stopping it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The soak's own SIGINT handling must not reach the agent through an inherited mask.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(log);
  pid_ = child;
  // True says only that the fork worked; a failed chdir or execve shows later, through endedBy.
  return true;
}

std::string AgentProcess::endedBy() {
  if (pid_ <= 0) {
    return "not running";
  }
  int status = 0;
  // WNOHANG returns 0 while the agent runs. The call that finds it ended also reaps it, so its
  // status is told once and later calls say "not running".
  const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
  if (ended != pid_) {
    return {};
  }
  pid_ = -1;
  return describeStatus(status);
}

std::string AgentProcess::lastLine() {
  // The reader has to finish first, or the agent's last words could still be in the pipe.
  console_.detach();
  std::string tail = console_.tail();
  while (!tail.empty() && tail.back() == '\n') {
    tail.pop_back();
  }
  // Without a newline rfind gives npos, and npos + 1 is 0: the whole tail is the line.
  return tail.substr(tail.rfind('\n') + 1);
}

AgentProcess::Interrupted AgentProcess::interrupt(std::chrono::milliseconds limit) {
  Interrupted result;
  if (pid_ <= 0) {
    result.how = "not running";
    return result;
  }
  const auto began = std::chrono::steady_clock::now();
  ::kill(pid_, SIGINT);
  int status = 0;
  while (true) {
    const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
    result.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    // Looked at before the limit, so an agent found ended counts as in time even when `took` has
    // just passed it.
    if (ended == pid_) {
      result.in_time = true;
      break;
    }
    if (result.took >= limit) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Once reaped, the number may go to another process, which a later kill must not hit.
  pid_ = -1;
  result.how = describeStatus(status);
  return result;
}
