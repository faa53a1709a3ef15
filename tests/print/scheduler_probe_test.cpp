// The scheduler probe goes where lpr goes: CUPS_SERVER, then ServerName in the user's and then
// the system's client.conf, then the local socket if it exists, else localhost; the answers are
// checked against lpstat -H, which prints where the client library would connect. Something
// that accepts at that address answers; nothing listening, or an address that cannot be a
// socket's, does not.
#include "print/scheduler_probe.hpp"
#include "shell/temp_dir.hpp"
#include "support/loop_thread.hpp"
#include "support/test_printer.hpp"
#include "support/test_relay.hpp"

#include <cstdio>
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

// Sets an environment variable for its lifetime (unsets it for nothing), then puts back what
// was there.
class EnvironmentVariable {
public:
  EnvironmentVariable(std::string name, const std::optional<std::string>& value)
      : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) {
      saved_ = old;
    }
    set(value);
  }
  ~EnvironmentVariable() { set(saved_); }
  EnvironmentVariable(const EnvironmentVariable&) = delete;
  EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

private:
  void set(const std::optional<std::string>& value) const {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> saved_;
};

// A home folder and a server root with the client.conf files given (none for nullopt).
struct ClientFiles {
  ClientFiles(const std::optional<std::string>& user, const std::optional<std::string>& system) {
    lookup.home = scratch / "home";
    lookup.server_root = scratch / "etc";
    fs::create_directories(lookup.home + "/.cups");
    fs::create_directories(lookup.server_root);
    if (user) {
      writeFile(lookup.home + "/.cups/client.conf", *user);
    }
    if (system) {
      writeFile(lookup.server_root + "/client.conf", *system);
    }
  }
  TempDir scratch;
  SchedulerLookup lookup;
};

// Where lpstat, which reads the same environment and files, would connect, as host and port
// apart (or the socket path), so that "[::1]:631" and "::1" with port 631 compare equal. Nothing
// where lpstat is not installed (the cross-build set-up has no CUPS).
std::optional<std::string> whereLpstatGoes(const SchedulerLookup& lookup) {
  if (std::system("command -v lpstat >/dev/null 2>&1") != 0) {
    return std::nullopt;
  }
  std::string command = "env -i HOME='" + lookup.home + "' CUPS_SERVERROOT='" + lookup.server_root +
                        "' IPP_PORT='" + lookup.default_port + "'";
  if (!lookup.cups_server.empty()) {
    command += " CUPS_SERVER='" + lookup.cups_server + "'";
  }
  command += " lpstat -H 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char chunk[256];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
      out.append(chunk, got);
    }
    ::pclose(pipe);
  }
  if (out.ends_with('\n')) {
    out.pop_back();
  }
  if (out.starts_with('/')) {
    return out;
  }
  const auto colon = out.rfind(':');
  std::string host = out.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  }
  return host + " port " + out.substr(colon + 1);
}

std::string hostAndPort(const SchedulerAddress& address) {
  return address.socket_path.empty() ? address.host + " port " + address.port : address.socket_path;
}

bool probe(const SchedulerLookup& lookup) {
  const SchedulerAddress address = schedulerAddress(lookup);
  return runToEnd<bool>([&address](boost::asio::io_context& io, auto done) {
    probeSchedulerAt(io, address, 2s, [done](bool answers) { done(answers); });
  });
}

TEST(SchedulerProbe, LooksWhereLprLooks) {
  const std::string no_socket = "/nonexistent/cups.sock";
  struct Case {
    const char* name;
    std::string cups_server;
    std::optional<std::string> user_conf;
    std::optional<std::string> system_conf;
    std::string expected;
    std::string default_port = "631";
  };
  const Case cases[] = {
      {"CUPS_SERVER before both files", "env.example:8631", "ServerName user.example\n",
       "ServerName sys.example\n", "env.example:8631"},
      {"the user's file before the system's", "", "ServerName user.example:8631/version=1.1\n",
       "ServerName sys.example\n", "user.example:8631"},
      {"a user's file without ServerName leaves the system's", "", "Encryption Required\n",
       "ServerName sys.example:1\n", "sys.example:1"},
      {"a ServerName without a value is skipped", "", "ServerName\n", "ServerName sys.example\n",
       "sys.example:631"},
      {"the system's file: any case, blanks and comments", "", std::nullopt,
       "# where we print\n  servername\t[::1]:8631   # the print server\n", "[::1]:8631"},
      {"the last ServerName of a file counts", "", "ServerName a.example\nServerName b.example\n",
       std::nullopt, "b.example:631"},
      {"a socket path, whole", "", "ServerName /run/other/cups.sock\n", std::nullopt,
       "/run/other/cups.sock"},
      {"a bracketed address with a port and a version", "[127.0.0.1]:4711/version=1.1",
       std::nullopt, std::nullopt, "127.0.0.1:4711"},
      {"an unbracketed IPv6 address gives its last group to the port", "fe80::1", std::nullopt,
       std::nullopt, "[fe80:]:1"},
      {"IPP_PORT is the default port", "", "ServerName print.example\n", std::nullopt,
       "print.example:7000", "7000"},
      {"port 0 is the default port", "print.example:0", std::nullopt, std::nullopt,
       "print.example:631"},
      {"nothing set and no local socket: localhost", "", std::nullopt, std::nullopt,
       "localhost:631"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientFiles files(c.user_conf, c.system_conf);
    files.lookup.cups_server = c.cups_server;
    files.lookup.default_socket = no_socket;
    files.lookup.default_port = c.default_port;
    const SchedulerAddress address = schedulerAddress(files.lookup);
    EXPECT_EQ(address.text(), c.expected);
    // lpstat's own default socket is the real one: it agrees when that is not there, or when
    // something is set.
    if (!c.cups_server.empty() || c.user_conf || c.system_conf ||
        ::access("/run/cups/cups.sock", F_OK) != 0) {
      if (const auto lpstat = whereLpstatGoes(files.lookup)) {
        EXPECT_EQ(hostAndPort(address), *lpstat);
      }
    }
  }
  // Nothing set: the local socket, when it exists; the client does not ask whether it answers.
  TempDir scratch;
  const std::string socket_path = scratch / "cups.sock";
  writeFile(socket_path, "");
  ClientFiles none(std::nullopt, std::nullopt);
  none.lookup.default_socket = socket_path;
  EXPECT_EQ(schedulerAddress(none.lookup).text(), socket_path);
}

TEST(SchedulerProbe, AnswersWhenSomethingAcceptsThere) {
  TempDir scratch;
  const std::string socket_path = scratch / "cups.sock";
  UnixListener listener(socket_path);
  ASSERT_TRUE(listener.ok());
  TestPrinter tcp_listener;
  ASSERT_TRUE(tcp_listener.ok());
  const std::string open = std::to_string(tcp_listener.port());
  const std::string closed = std::to_string(unusedLoopbackPort());
  const std::string dead_socket = scratch / "dead.sock"; // a scheduler that stopped
  writeFile(dead_socket, "");
  struct Case {
    const char* name;
    std::string cups_server;
    std::optional<std::string> user_conf;
    bool answers;
  };
  const Case cases[] = {
      {"a socket path that listens", socket_path, std::nullopt, true},
      {"a socket path with nothing there", socket_path + ".gone", std::nullopt, false},
      {"a socket path longer than a socket address holds",
       scratch.path() + "/" + std::string(120, 'x'), std::nullopt, false},
      {"a host and port that listen", tcp_listener.socket(), std::nullopt, true},
      {"a host and port where nothing listens", "127.0.0.1:" + closed, std::nullopt, false},
      {"a bracketed address with a version suffix", "[127.0.0.1]:" + open + "/version=1.1",
       std::nullopt, true},
      // Debian's scheduler also listens on 631: the port given must be the one asked.
      {"a bracketed address whose port does not answer", "[127.0.0.1]:" + closed + "/version=1.1",
       std::nullopt, false},
      {"a print server in client.conf that answers, the local socket dead", "",
       "ServerName 127.0.0.1:" + open + "\n", true},
      {"a print server in client.conf that does not answer, the local one listening", "",
       "ServerName 127.0.0.1:" + closed + "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientFiles files(c.user_conf, std::nullopt);
    files.lookup.cups_server = c.cups_server;
    files.lookup.default_socket = c.answers ? dead_socket : socket_path;
    EXPECT_EQ(probe(files.lookup), c.answers);
  }
}

TEST(SchedulerProbe, TakesWhatTheClientReadsFromTheEnvironment) {
  const EnvironmentVariable server("CUPS_SERVER", "print.example:8631");
  const EnvironmentVariable home("HOME", "/home/shop");
  const EnvironmentVariable root("CUPS_SERVERROOT", "/opt/cups/etc");
  const EnvironmentVariable port("IPP_PORT", "8000");
  const SchedulerLookup lookup = SchedulerLookup::fromEnvironment();
  EXPECT_EQ(lookup.cups_server, "print.example:8631");
  EXPECT_EQ(lookup.home, "/home/shop");
  EXPECT_EQ(lookup.server_root, "/opt/cups/etc");
  EXPECT_EQ(lookup.default_port, "8000");
  EXPECT_EQ(lookup.default_socket, "/run/cups/cups.sock");

  const EnvironmentVariable no_server("CUPS_SERVER", std::nullopt);
  const EnvironmentVariable no_root("CUPS_SERVERROOT", std::nullopt);
  const EnvironmentVariable bad_port("IPP_PORT", "none");
  const SchedulerLookup defaults = SchedulerLookup::fromEnvironment();
  EXPECT_EQ(defaults.cups_server, "");
  EXPECT_EQ(defaults.server_root, "/etc/cups");
  EXPECT_EQ(defaults.default_port, "631");
}

} // namespace
