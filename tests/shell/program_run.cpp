// Runs the built agent as a child process with pipes on its standard output and error.
#include "program_run.hpp"

#include "support/agent_command.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Only a guard against a child that never ends; no test depends on it.
constexpr auto kChildLifetimeLimit = std::chrono::seconds(60);

} // namespace

// Starts the agent with fork and exec, gathers its output through two pipes until both close, then
// waits for it and records its exit status or signal. This overload only turns a text to wait for
// into a predicate and hands over to the one below; with an empty text the predicate stays empty
// and no interrupt is sent. Trouble in the parent's own steps is told in `failure`, apart from how
// the agent ended.
ProgramRun runProgram(const std::vector<std::string>& args, const std::string& working_directory,
                      const std::string& interrupt_after) {
  std::function<bool(const std::string&)> interrupt_when;
  if (!interrupt_after.empty()) {
    interrupt_when = [interrupt_after](const std::string& out) {
      return out.find(interrupt_after) != std::string::npos;
    };
  }
  return runProgram(args, working_directory, interrupt_when, {});
}

ProgramRun runProgram(const std::vector<std::string>& args, const std::string& working_directory,
                      const std::function<bool(const std::string& out)>& interrupt_when,
                      const std::vector<std::string>& environment,
                      const std::vector<int>& ignored_signals) {
  ProgramRun run;
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the original descriptors out of the agent; only the copies made by dup2
  // stay open there.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    run.failure = "pipe failed";
    return run;
  }
  const AgentCommand command(args);
  std::vector<std::string> variables = {"PATH=/usr/bin:/bin", "TZ=UTC"};
  variables.insert(variables.end(), environment.begin(), environment.end());
  std::vector<char*> envp;
  for (std::string& variable : variables) {
    // Points into the strings of `variables`, which therefore must not grow or change from here
    // until the exec.
    envp.push_back(variable.data());
  }
  envp.push_back(nullptr);

  pid_t child = ::fork();
  if (child < 0) {
    run.failure = "fork failed";
    return run;
  }
  if (child == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    // The child leaves with _exit so that it does not run the parent's exit handlers or flush its
    // buffers. A failed chdir shows as exit status 126, a failed exec as 127.
    if (::chdir(working_directory.c_str()) != 0) {
      ::_exit(126);
    }
    for (const int ignored : ignored_signals) {
      ::signal(ignored, SIG_IGN); // kept across the exec
    }
    ::execve(command.path(), command.argv(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  const auto deadline = std::chrono::steady_clock::now() + kChildLifetimeLimit;
  bool interrupted = false;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_pipes = 2;
  // End of file comes only when no write end is left open, which is why the parent closed its own
  // copies first.
  while (open_pipes > 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      run.failure = "the agent did not end";
      break;
    }
    // A predicate may turn true without new output, for instance by the clock, so it is asked at
    // least about every 20 ms.
    int ready = ::poll(fds, 2, interrupt_when ? 20 : 1000);
    if (ready < 0 && errno != EINTR) {
      run.failure = "poll failed";
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        continue;
      }
      char buffer[4096];
      ssize_t count = ::read(fds[i].fd, buffer, sizeof buffer);
      if (count <= 0) {
        ::close(fds[i].fd);
        // poll skips entries with a negative descriptor.
        fds[i].fd = -1;
        --open_pipes;
        continue;
      }
      sinks[i]->append(buffer, static_cast<size_t>(count));
    }
    if (interrupt_when && !interrupted && interrupt_when(run.out)) {
      ::kill(child, SIGINT);
      interrupted = true;
    }
  }
  for (pollfd& fd : fds) {
    if (fd.fd >= 0) {
      ::close(fd.fd);
    }
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    run.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.signal = WTERMSIG(status);
  }
  return run;
}
