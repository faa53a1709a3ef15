// A child process watched from the link's loop: its end is noticed through a pidfd (or a short
// tick on a kernel without pidfds), and past a limit it is killed and reaped the same way, never
// with a waitpid that blocks. lpr and the check for it are watched so.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <sys/types.h>

namespace boost::asio {
class io_context;
}

// Whether the child ended by itself (false: killed at the limit) and its wait status.
using ChildEnded = std::function<void(bool ended, int status)>;

// A killed child is gone at once, unless the kernel holds it in an uninterruptible wait (a dead
// NFS mount, a failing disk): `done` is told after this, and the child reaped later.
inline constexpr std::chrono::seconds child_kill_limit{5};

class ChildWatch {
public:
  // The agent stops: the child may run until `cut_at`, then it is killed and `done` told at once
  // (the child is still reaped when it goes). True when that comes before its own limit.
  virtual bool cutAt(std::chrono::steady_clock::time_point cut_at) = 0;

protected:
  ~ChildWatch() = default;
};

// Watches `pid`, a child of this process, on `io`; `done` runs there, never inside this call.
std::shared_ptr<ChildWatch> watchChild(boost::asio::io_context& io, pid_t pid,
                                       std::chrono::milliseconds limit, ChildEnded done);

// The same, woken by `wake_fd` (taken over) where the child's own pidfd would wake it: a seam for
// tests, which wake it while the child still runs.
std::shared_ptr<ChildWatch> watchChildWokenBy(boost::asio::io_context& io, pid_t pid, int wake_fd,
                                              std::chrono::milliseconds limit, ChildEnded done);
