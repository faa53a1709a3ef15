// A test's part in a forked child, its output collected through a pipe.
#include "support/child_run.hpp"

#include <cstdio>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

ChildRun runInChild(const std::function<bool()>& body) {
  ChildRun result;
  int out[2];
  if (::pipe(out) != 0) {
    return result;
  }
  std::fflush(stdout); // nothing of the parent's buffer is printed twice
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return result;
  }
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    const bool ok = body();
    std::fflush(stdout);
    ::_exit(ok ? 0 : 3);
  }
  ::close(out[1]);
  char chunk[512];
  for (ssize_t got; (got = ::read(out[0], chunk, sizeof chunk)) > 0;) {
    result.printed.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  int status = 0;
  result.ran =
      ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

bool becomeNobody() {
  constexpr uid_t kNobody = 65534;
  return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
}
