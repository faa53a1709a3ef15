// systemd notifications: one datagram to a path or abstract socket, nothing without
// NOTIFY_SOCKET, a clear line for every failure, and a bounded wait on a full queue.
#include "shell/systemd_notify.hpp"
#include "shell/systemd_status.hpp"
#include "support/output_capture.hpp"
#include "temp_dir.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// The address NOTIFY_SOCKET would name: a path, or "@name" for an abstract socket.
sockaddr_un unixAddress(const std::string& name, socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.data(), name.size());
  const bool is_path = name.front() == '/';
  if (!is_path) {
    address.sun_path[0] = '\0';
  }
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + is_path);
  return address;
}

// A socket of `type` bound where NOTIFY_SOCKET points, standing in for systemd's.
class BoundSocket {
public:
  BoundSocket(const std::string& name, int type = SOCK_DGRAM)
      : fd_(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0)) {
    socklen_t length = 0;
    const sockaddr_un address = unixAddress(name, length);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
             (type != SOCK_STREAM || ::listen(fd_, 1) == 0);
  }
  ~BoundSocket() { ::close(fd_); }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;

  bool bound() const { return bound_; }

  // The next datagram, or nothing within a second.
  std::optional<std::string> receive() const {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, 1000) != 1) {
      return std::nullopt;
    }
    std::string datagram(4096, '\0');
    const ssize_t size = ::recv(fd_, datagram.data(), datagram.size(), 0);
    if (size < 0) {
      return std::nullopt;
    }
    datagram.resize(static_cast<std::size_t>(size));
    return datagram;
  }

  // Whether another datagram is waiting.
  bool pending() const {
    pollfd ready{fd_, POLLIN, 0};
    return ::poll(&ready, 1, 0) == 1;
  }

private:
  int fd_;
  bool bound_ = false;
};

// A name no other test run uses at the same time. Abstract names belong to the network
// namespace, which a container may share with its host while its process ids repeat the host's.
std::string abstractName(const std::string& what) {
  return "@ostrevan-notify-test-" + std::to_string(::getpid()) + "-" +
         std::to_string(std::random_device()()) + "-" + what;
}

// Sets NOTIFY_SOCKET for one test and restores the old value after it.
class NotifySocketVariable {
public:
  explicit NotifySocketVariable(const char* value) {
    if (const char* old = std::getenv("NOTIFY_SOCKET")) {
      old_ = old;
    }
    value == nullptr ? ::unsetenv("NOTIFY_SOCKET") : ::setenv("NOTIFY_SOCKET", value, 1);
  }
  ~NotifySocketVariable() {
    old_ ? ::setenv("NOTIFY_SOCKET", old_->c_str(), 1) : ::unsetenv("NOTIFY_SOCKET");
  }
  NotifySocketVariable(const NotifySocketVariable&) = delete;
  NotifySocketVariable& operator=(const NotifySocketVariable&) = delete;

private:
  std::optional<std::string> old_;
};

TEST(SystemdNotify, SendsEachStateAsOneDatagramToAPathOrAbstractSocket) {
  TempDir dir;
  for (const std::string& name : {dir / "notify", abstractName("ok")}) {
    SCOPED_TRACE(name);
    BoundSocket systemd(name);
    ASSERT_TRUE(systemd.bound());
    OutputCapture capture;
    EXPECT_TRUE(notifySystemd("READY=1", name));
    EXPECT_TRUE(notifySystemd("STATUS=Link connected to relay.pallumet.com:443", name));
    EXPECT_EQ(capture.finish().printed, Lines{});
    EXPECT_EQ(systemd.receive(), "READY=1");
    EXPECT_EQ(systemd.receive(), "STATUS=Link connected to relay.pallumet.com:443");
    EXPECT_FALSE(systemd.pending());
  }
}

TEST(SystemdNotify, ReadsTheSocketFromNotifySocket) {
  const std::string name = abstractName("environment");
  BoundSocket systemd(name);
  ASSERT_TRUE(systemd.bound());
  {
    NotifySocketVariable variable(name.c_str());
    EXPECT_TRUE(notifySystemd("STOPPING=1"));
  }
  EXPECT_EQ(systemd.receive(), "STOPPING=1");

  // Not run by systemd: nothing is sent and nothing is printed.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    NotifySocketVariable variable(value);
    OutputCapture capture;
    EXPECT_FALSE(notifySystemd("READY=1"));
    EXPECT_EQ(capture.finish().printed, Lines{});
  }
  EXPECT_FALSE(systemd.pending());
}

TEST(SystemdNotify, PrintsWhyASocketCannotBeReached) {
  TempDir dir;
  BoundSocket stream_socket(dir / "stream", SOCK_STREAM);
  ASSERT_TRUE(stream_socket.bound());
  // 108 bytes: one more than sun_path holds with its terminating NUL.
  const std::string too_long_path = dir / std::string(107 - dir.path().size(), 'p');
  const std::string too_long_abstract = "@" + std::string(108, 'a');
  struct Case {
    const char* name;
    std::string notify_socket;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"relative path", "run/notify",
       "it is neither an absolute path nor an abstract name after \"@\""},
      {"bare @", "@", "it is neither an absolute path nor an abstract name after \"@\""},
      {"path too long", too_long_path, "it is longer than a Unix socket address (107 bytes)"},
      {"abstract name too long", too_long_abstract,
       "it is longer than a Unix socket address (108 bytes)"},
      {"no socket at the path", dir / "missing", "No such file or directory"},
      {"nobody on the abstract name", abstractName("nobody"), "Connection refused"},
      {"a stream socket", dir / "stream", "Protocol wrong type for socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutputCapture capture;
    EXPECT_FALSE(notifySystemd("READY=1", c.notify_socket));
    EXPECT_EQ(capture.finish().printed,
              Lines{"Error notifying systemd of READY=1 at " + c.notify_socket + ": " + c.reason});
  }
  // Exactly at the limits the names are still accepted.
  for (const std::string& name : {too_long_path.substr(0, 107), too_long_abstract.substr(0, 108)}) {
    BoundSocket systemd(name);
    ASSERT_TRUE(systemd.bound()) << name.size();
    EXPECT_TRUE(notifySystemd("READY=1", name));
    EXPECT_EQ(systemd.receive(), "READY=1");
  }
}

// Fills the queue of the socket bound at `name`: a sender stops either at its own buffer or at
// the full queue, so fresh senders are taken until one cannot send a single datagram ("x").
class FullQueue {
public:
  explicit FullQueue(const std::string& name) {
    socklen_t length = 0;
    const sockaddr_un address = unixAddress(name, length);
    for (bool queue_full = false; !queue_full && senders_.size() < 1000;) {
      const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        return;
      }
      senders_.push_back(fd);
      queue_full = true;
      while (::sendto(fd, "x", 1, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&address),
                      length) == 1) {
        queue_full = false;
      }
    }
    full_ = true;
  }
  ~FullQueue() {
    for (const int fd : senders_) {
      ::close(fd);
    }
  }
  FullQueue(const FullQueue&) = delete;
  FullQueue& operator=(const FullQueue&) = delete;
  bool full() const { return full_; }

private:
  std::vector<int> senders_;
  bool full_ = false;
};

TEST(SystemdNotify, GivesUpOnAFullQueueAfterItsTimeLimit) {
  const std::string name = abstractName("full");
  BoundSocket stuck_systemd(name);
  ASSERT_TRUE(stuck_systemd.bound());
  FullQueue full(name);
  ASSERT_TRUE(full.full());

  OutputCapture capture;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(notifySystemd("READY=1", name, 200ms));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(capture.finish().printed, Lines{"Error notifying systemd of READY=1 at " + name +
                                            ": its queue stayed full for 200 ms"});
  EXPECT_GE(elapsed, 150ms);
  EXPECT_LT(elapsed, 5s);

  // A caller that must never block gives up at once.
  OutputCapture at_once;
  const auto tried = std::chrono::steady_clock::now();
  EXPECT_FALSE(notifySystemd("STATUS=Link stopped", name, 0ms));
  EXPECT_LT(std::chrono::steady_clock::now() - tried, 100ms);
  EXPECT_EQ(at_once.finish().printed, Lines{"Error notifying systemd of STATUS=Link stopped at " +
                                            name + ": its queue is full"});
}

// The link's state may not change again for hours: a STATUS line that a full queue refused is
// sent once the queue takes it, the newest in place of any older one, and the link's thread
// never waits for it.
TEST(SystemdStatus, KeepsTheLastRefusedLineAndSendsItWhenTheQueueTakesIt) {
  const std::string name = abstractName("status");
  BoundSocket systemd(name);
  ASSERT_TRUE(systemd.bound());
  SystemdStatus status(name, 20ms);

  status.post("Link connecting to relay:443");
  EXPECT_EQ(systemd.receive(), "STATUS=Link connecting to relay:443");

  std::optional<FullQueue> full(std::in_place, name);
  ASSERT_TRUE(full->full());
  OutputCapture capture;
  const auto posting = std::chrono::steady_clock::now();
  status.post("Link connected to relay:443");
  status.post("Link error, next attempt in 2.341s");
  EXPECT_LT(std::chrono::steady_clock::now() - posting, 100ms);
  // Said once; the retries are quiet.
  EXPECT_EQ(capture.finish().printed,
            Lines{"Error notifying systemd of STATUS=Link connected to relay:443 at " + name +
                  ": its queue is full"});

  // systemd reads its queue again: past the filler, the newest line arrives, and only it.
  std::vector<std::string> received;
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < limit && (received.empty() || received.back() == "x")) {
    if (auto datagram = systemd.receive()) {
      received.push_back(*datagram);
    }
  }
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back(), "STATUS=Link error, next attempt in 2.341s");
  EXPECT_EQ(std::count(received.begin(), received.end(), "STATUS=Link connected to relay:443"), 0);
  full.reset();

  // Once sent, nothing more goes out until the next change, which goes at once.
  EXPECT_FALSE(systemd.receive());
  status.post("Link stopped");
  EXPECT_EQ(systemd.receive(), "STATUS=Link stopped");
}

} // namespace
