// The programs that print get the three streams they are given and nothing else of the agent's:
// an lpr that outlived the agent with the panel's listener would keep a restarted agent off its
// port.
#include "print/spawn_child.hpp"

#include <array>
#include <cerrno>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A descriptor number far above what the test program holds otherwise.
constexpr int kHeldDescriptor = 57;

// Runs a shell that says whether descriptor kHeldDescriptor is open in it: "held" or "not held".
std::string whatTheChildHolds() {
  std::array<int, 2> out{};
  EXPECT_EQ(::pipe(out.data()), 0);
  const std::string script = "if [ -e /proc/$$/fd/" + std::to_string(kHeldDescriptor) +
                             " ]; then echo held; else echo not held; fi";
  std::array<char*, 4> argv{const_cast<char*>("sh"), const_cast<char*>("-c"),
                            const_cast<char*>(script.c_str()), nullptr};
  const SpawnedChild child = spawnChild("/bin/sh", argv.data(), ChildStreams{-1, out[1], -1});
  ::close(out[1]);
  std::string said;
  std::array<char, 256> chunk{};
  for (ssize_t got; (got = ::read(out[0], chunk.data(), chunk.size())) > 0;) {
    said.append(chunk.data(), static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  EXPECT_TRUE(child.ok()) << child.error;
  int status = -1;
  EXPECT_EQ(::waitpid(child.pid, &status, 0), child.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return said;
}

TEST(SpawnChild, TheChildHoldsItsThreeStreamsAndNothingOfTheAgents) {
  // A listening socket as Asio opens the panel's: not close-on-exec.
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(socket, 0);
  ASSERT_EQ(::dup2(socket, kHeldDescriptor), kHeldDescriptor);
  ::close(socket);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(kHeldDescriptor, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(kHeldDescriptor, 1), 0);

  EXPECT_EQ(whatTheChildHolds(), "not held\n");
  ::close(kHeldDescriptor);
}

TEST(SpawnChild, AProgramThatCannotBeStartedIsAnError) {
  std::array<char*, 2> argv{const_cast<char*>("missing"), nullptr};
  const SpawnedChild child = spawnChild("/nonexistent/program", argv.data(), ChildStreams{});
  // glibc reports the failed exec as the spawn's error.
  EXPECT_FALSE(child.ok());
  EXPECT_EQ(child.error, ENOENT);
}

} // namespace
