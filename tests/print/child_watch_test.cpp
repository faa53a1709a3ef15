// The child watch: a wake that finds the child still running waits again, so the child's end is
// seen when it comes, not at the limit.
#include "print/child_watch.hpp"

#include <array>
#include <boost/asio/io_context.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ChildWatch, AWakeWhileTheChildRunsIsFollowedByAnotherWait) {
  std::array<int, 2> release{};
  ASSERT_EQ(::pipe2(release.data(), O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(release[1]);
    char byte = 0;
    [[maybe_unused]] const ssize_t got = ::read(release[0], &byte, 1); // until the test lets go
    ::_exit(7);
  }
  ::close(release[0]);
  // Stands for the child's pidfd, so that the test can wake the watch when it likes.
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(wake, 0);
  boost::asio::io_context io;
  std::optional<std::pair<bool, int>> result;
  watchChildWokenBy(io, child, ::dup(wake), 60s,
                    [&result](bool ended, int status) { result.emplace(ended, status); });

  // A wake while the child still runs, spent at once: the descriptor is not ready after it, as a
  // pidfd is not while its process lives.
  ASSERT_EQ(::eventfd_write(wake, 1), 0);
  ASSERT_EQ(io.run_one(), 1u);
  eventfd_t spent = 0;
  ASSERT_EQ(::eventfd_read(wake, &spent), 0);
  io.poll();
  EXPECT_FALSE(result);

  ::close(release[1]); // the child ends...
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  ASSERT_EQ(::eventfd_write(wake, 1), 0); // ...and its pidfd would wake the watch
  const auto deadline = Clock::now() + 10s;
  while (!result && Clock::now() < deadline) {
    io.run_for(10ms);
    io.restart();
  }
  ::close(wake);
  ASSERT_TRUE(result) << "the child's end was left to the limit";
  EXPECT_TRUE(result->first);
  EXPECT_TRUE(WIFEXITED(result->second) && WEXITSTATUS(result->second) == 7);
}

} // namespace
