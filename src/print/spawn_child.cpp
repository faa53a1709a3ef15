// Children with the three standard streams and nothing else.
#include "print/spawn_child.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

// Builds a list of file actions that the child carries out in order before the program starts: its
// three standard streams first, then the closing of everything above them. The parent's own
// descriptors are not changed.
extern char** environ;

SpawnedChild spawnChild(const char* path, char* const argv[], const ChildStreams& streams) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const auto stream = [&](int fd, int target, int null_mode) {
    // Any negative number means /dev/null, opened directly on the target.
    if (fd < 0) {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", null_mode, 0);
    } else {
      posix_spawn_file_actions_adddup2(&actions, fd, target);
    }
  };
  stream(streams.input, STDIN_FILENO, O_RDONLY);
  stream(streams.output, STDOUT_FILENO, O_WRONLY);
  stream(streams.error, STDERR_FILENO, O_WRONLY);
  // Everything else the agent holds stays with the agent.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  SpawnedChild child;
  // posix_spawn returns its error number instead of setting errno. Nothing here waits for the
  // child; the pid is the caller's to reap.
  child.error = ::posix_spawn(&child.pid, path, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  return child;
}
