// A test's part in a forked child, its output collected through a pipe.
#include "support/child_run.hpp"

#include <array>
#include <cstdio>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

ChildRun runInChild(const std::function<bool()>& body) {
  ChildRun result;
  std::array<int, 2> out{};
  if (::pipe(out.data()) != 0) {
    return result;
  }
  // The flush must come before the fork, which copies any unwritten stdio buffer into the child.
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
    // _exit skips stdio's own flush, so text still buffered would never reach the pipe.
    std::fflush(stdout);
    ::_exit(ok ? 0 : 3);
  }
  ::close(out[1]);
  std::array<char, 512> chunk{};
  // Drain before waitpid: a child that fills the pipe blocks until someone reads. The loop ends
  // once no write end is open, hence the parent's close above.
  for (ssize_t got; (got = ::read(out[0], chunk.data(), chunk.size())) > 0;) {
    result.printed.append(chunk.data(), static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  int status = 0;
  result.ran =
      ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

bool becomeNobody() {
  constexpr uid_t kNobody = 65534;
  // The user goes last: after setuid the process may no longer change its groups.
  return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
}
