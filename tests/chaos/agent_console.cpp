// One reader thread per agent start; the file and its size belong to whichever reader runs.
#include "chaos/agent_console.hpp"

#include <array>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A quiet pipe wakes the reader this often to look at `stop_at_` again, so it ends at most about
// this long after the deadline.
constexpr int kPollMs = 100;
constexpr auto kDetachLimit = std::chrono::seconds(2);

} // namespace

int AgentConsole::attach() {
  detach();
  std::array<int, 2> fds = {-1, -1};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
    return -1;
  }
  // Must come before the thread starts: the deadline left by the last detach would end the new
  // reader at once.
  stop_at_ = kNever;
  reader_ = std::thread([this, read_fd = fds[0]] { readPipe(read_fd); });
  return fds[1];
}

void AgentConsole::detach() {
  if (!reader_.joinable()) {
    return;
  }
  stop_at_ = (std::chrono::steady_clock::now() + kDetachLimit).time_since_epoch().count();
  reader_.join();
}

std::string AgentConsole::tail() const {
  std::lock_guard lock(tail_mu_);
  return tail_;
}

void AgentConsole::append(const char* bytes, std::size_t count) {
  {
    std::lock_guard lock(tail_mu_);
    tail_.append(bytes, count);
    // Keeps the newest bytes: 290 held plus 50 new make 340, so the oldest 40 go.
    if (tail_.size() > kTailBytes) {
      tail_.erase(0, tail_.size() - kTailBytes);
    }
  }
  // Checked before the write, so a file may pass the limit by up to one read of the pipe.
  if (file_ != nullptr && file_bytes_ >= kRotateBytes) {
    std::fclose(file_);
    file_ = nullptr;
    std::rename(path_.c_str(), (path_ + ".1").c_str());
  }
  if (file_ == nullptr) {
    file_ = std::fopen(path_.c_str(), "ab");
    if (file_ == nullptr) {
      return;
    }
    struct stat status {};
    // An append may continue a file from an earlier start, whose bytes count towards the limit
    // too.
    file_bytes_ =
        ::fstat(::fileno(file_), &status) == 0 ? static_cast<std::size_t>(status.st_size) : 0;
  }
  file_bytes_ += std::fwrite(bytes, 1, count, file_);
}

void AgentConsole::readPipe(int fd) {
  std::array<char, 65536> buffer{};
  while (std::chrono::steady_clock::now().time_since_epoch().count() < stop_at_) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, kPollMs) <= 0) {
      continue;
    }
    const ssize_t count = ::read(fd, buffer.data(), buffer.size());
    // 0 comes once every write end is closed, the agent's children's included.
    if (count <= 0) {
      break;
    }
    append(buffer.data(), static_cast<std::size_t>(count));
  }
  ::close(fd);
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
}
