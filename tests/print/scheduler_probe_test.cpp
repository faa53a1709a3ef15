// The scheduler probe asks the socket the print clients would use: CUPS_SERVER when set (a path,
// or a host with or without a port), else the default path. Something that accepts answers;
// nothing listening does not.
#include "print/scheduler_probe.hpp"
#include "support/loop_thread.hpp"
#include "support/test_printer.hpp"
#include "support/test_relay.hpp"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A listening Unix socket at `path`, closed (and removed) with the object.
class UnixListener {
public:
  explicit UnixListener(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 4) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~UnixListener() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    ::unlink(path_.c_str());
  }
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;
  bool ok() const { return fd_ >= 0; }

private:
  std::string path_;
  int fd_ = -1;
};

// Sets CUPS_SERVER for its lifetime (unsets it for nothing), then puts back what was there.
class CupsServer {
public:
  explicit CupsServer(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("CUPS_SERVER")) {
      saved_ = old;
    }
    if (value) {
      ::setenv("CUPS_SERVER", value->c_str(), 1);
    } else {
      ::unsetenv("CUPS_SERVER");
    }
  }
  ~CupsServer() {
    if (saved_) {
      ::setenv("CUPS_SERVER", saved_->c_str(), 1);
    } else {
      ::unsetenv("CUPS_SERVER");
    }
  }
  CupsServer(const CupsServer&) = delete;
  CupsServer& operator=(const CupsServer&) = delete;

private:
  std::optional<std::string> saved_;
};

bool probe() {
  return runToEnd<bool>([](boost::asio::io_context& io, auto done) {
    probeScheduler(io, 2s, [done](bool answers) { done(answers); });
  });
}

TEST(SchedulerProbe, AsksTheSocketThePrintClientsWouldUse) {
  const std::string socket_path =
      (fs::temp_directory_path() / ("ostrevan-probe-" + std::to_string(::getpid()))).string();
  UnixListener listener(socket_path);
  ASSERT_TRUE(listener.ok());
  TestPrinter tcp_listener;
  ASSERT_TRUE(tcp_listener.ok());
  const std::string closed = std::to_string(unusedLoopbackPort());
  struct Case {
    const char* name;
    std::optional<std::string> cups_server;
    bool answers;
  };
  const Case cases[] = {
      {"a socket path that listens", socket_path, true},
      {"a socket path with nothing there", socket_path + ".gone", false},
      {"a host and port that listen", tcp_listener.socket(), true},
      {"a bracketed address with a version suffix",
       "[127.0.0.1]:" + std::to_string(tcp_listener.port()) + "/version=1.1", true},
      {"a host and port where nothing listens", "127.0.0.1:" + closed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CupsServer server(c.cups_server);
    EXPECT_EQ(schedulerAddress(), *c.cups_server);
    EXPECT_EQ(probe(), c.answers);
  }
  CupsServer unset(std::nullopt);
  EXPECT_EQ(schedulerAddress(), "/run/cups/cups.sock");
}

} // namespace
