// Starting the programs that print (lpr, and the check for it) with only the descriptors they are
// given. The agent's sockets are not opened close-on-exec; a child that inherited the panel's
// listener or the relay connection would hold them after the agent had gone, and a restarted
// agent would find its panel port taken.
#pragma once

#include <string>
#include <sys/types.h>

// The child's standard streams; -1 is /dev/null.
struct ChildStreams {
  int input = -1;
  int output = -1;
  int error = -1;
};

struct SpawnedChild {
  pid_t pid = -1;
  int error = 0; // posix_spawn's error number when it could not be started
  bool ok() const { return error == 0; }
};

// Starts `path` with `argv` (null-terminated) and the agent's environment; no descriptor but the
// three streams is open in the child.
SpawnedChild spawnChild(const char* path, char* const argv[], const ChildStreams& streams);
