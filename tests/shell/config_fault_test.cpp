// Saving the configuration when the file system is against us: a read-only configuration
// directory, and the file replaced by a directory while a save is under way. The save fails
// with the system's reason and whatever was there before stays exactly as it was.
#include "shell/config.hpp"
#include "temp_dir.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

Config savedConfig() {
  Config conf;
  conf.loadDefaults();
  conf.Account = "acme";
  conf.Auth.API_key = "new key";
  return conf;
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct ChildSave {
  bool ran = false;   // the child dropped its privileges and called writeConf
  bool saved = false; // what writeConf returned
  std::string printed;
};

// writeConf in a child process that runs as `uid`: the tests run as root, whom permission bits
// do not stop, so the refusal must come from a real unprivileged user.
ChildSave saveAsUser(const Config& conf, uid_t uid) {
  int out[2];
  if (::pipe(out) != 0) {
    return {};
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
      ::_exit(3);
    }
    ::_exit(writeConf(conf) ? 1 : 0);
  }
  ::close(out[1]);
  ChildSave result;
  char chunk[512];
  for (ssize_t got; (got = ::read(out[0], chunk, sizeof chunk)) > 0;) {
    result.printed.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return result;
  }
  result.ran = WEXITSTATUS(status) <= 1;
  result.saved = WEXITSTATUS(status) == 1;
  return result;
}

TEST(ConfigFaults, ReadOnlyDirectoryRefusesTheSaveAndKeepsTheOldFile) {
  constexpr uid_t kNobody = 65534;
  TempDir dir;
  conf_file_path = dir / "conf.json";
  const std::string old_text = "{\"Account\": \"old\"}\n";
  writeFile(conf_file_path, old_text);
  // The file is the user's own and writable; only the directory is closed to them.
  ASSERT_EQ(::chown(conf_file_path.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(conf_file_path.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);

  const ChildSave child = saveAsUser(savedConfig(), kNobody);
  ASSERT_TRUE(child.ran) << "could not run writeConf as uid " << kNobody;
  EXPECT_FALSE(child.saved);
  EXPECT_EQ(child.printed, "open " + conf_file_path + ": Permission denied\n");
  EXPECT_EQ(readFile(conf_file_path), old_text);
  EXPECT_EQ(permissionBits(conf_file_path), 0600);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"conf.json"}) << "no temporary file";
}

// Holds every open in a directory until a callback has seen it (fanotify permission events),
// so that something can happen exactly between a save's start and its end.
class OpenGate {
public:
  OpenGate(const std::string& dir, std::function<void(const std::string& path)> on_open)
      : on_open_(std::move(on_open)) {
    fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      error_ = "fanotify_init: " + std::string(std::strerror(errno));
      return;
    }
    if (::fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                        dir.c_str()) != 0) {
      error_ = "fanotify_mark: " + std::string(std::strerror(errno));
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~OpenGate() {
    done_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  OpenGate(const OpenGate&) = delete;
  OpenGate& operator=(const OpenGate&) = delete;
  const std::string& error() const { return error_; }

private:
  void serve() {
    while (!done_) {
      pollfd waiting{fd_, POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0) {
        continue;
      }
      alignas(fanotify_event_metadata) char buffer[4096];
      const ssize_t size = ::read(fd_, buffer, sizeof buffer);
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
      for (ssize_t left = size; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        if (event->fd < 0) {
          continue;
        }
        char path[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(event->fd);
        const ssize_t length = ::readlink(link.c_str(), path, sizeof path - 1);
        if (length > 0) {
          on_open_(std::string(path, static_cast<std::size_t>(length)));
        }
        fanotify_response allow{event->fd, FAN_ALLOW};
        ::write(fd_, &allow, sizeof allow);
        ::close(event->fd);
      }
    }
  }

  std::function<void(const std::string&)> on_open_;
  int fd_ = -1;
  std::string error_;
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

TEST(ConfigFaults, FileReplacedByADirectoryDuringTheSaveIsLeftAlone) {
  TempDir dir;
  conf_file_path = dir / "conf.json";
  writeFile(conf_file_path, "{\"Account\": \"old\"}\n");
  // Set on the gate's thread; the kernel's hold on the open orders it, but not visibly to C++.
  std::atomic<bool> replaced = false;
  {
    // When the save opens its new file, the configuration file becomes a directory.
    OpenGate gate(dir.path(), [&](const std::string& path) {
      if (!replaced && path.find("/.conf.json.") != std::string::npos) {
        replaced =
            ::unlink(conf_file_path.c_str()) == 0 && ::mkdir(conf_file_path.c_str(), 0700) == 0;
        writeFile(conf_file_path + "/inside", "keep");
      }
    });
    if (!gate.error().empty()) {
      GTEST_SKIP() << "cannot watch opens here (" << gate.error() << "; needs CAP_SYS_ADMIN)";
    }
    testing::internal::CaptureStdout();
    const bool saved = writeConf(savedConfig());
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(replaced) << "the save opened no new file in the directory";
    EXPECT_FALSE(saved);
    EXPECT_EQ(printed, "rename " + conf_file_path + ": Is a directory\n");
  }
  EXPECT_EQ(readFile(conf_file_path + "/inside"), "keep");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"conf.json"}) << "no temporary file";
}

} // namespace
