// The built agent's control panel over loopback: banner, routes, redirects, content types and
// the checks, and a port that is already taken.
#include "http_test_client.hpp"
#include "shell/config.hpp"
#include "support/agent_command.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1; port() tells where.
class LoopbackListener {
public:
  // Binds to port 0, which makes the kernel choose a free port, then asks the socket for the
  // number it got. Tests can run side by side without agreeing on fixed ports.
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 1);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackListener() { close(); }
  void close() {
    // Resetting the descriptor makes a second call harmless, so a test may close early to free the
    // port and the destructor does not close the same number again.
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  unsigned short port() const { return port_; }

private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

std::string expectedBanner(const std::string& host, const std::string& port) {
  // The rule is 80 characters wide: the ">" and 79 dashes.
  std::string rule = ">" + std::string(79, '-');
  return "\n" + rule + "\n>\n>  Configuration interface: http://" + host + ":" + port + "/\n>\n" +
         rule + "\n\n";
}

// The agent started with -c on a scratch conf.json, its standard output read through a pipe.
class Agent {
public:
  explicit Agent(const Config& conf) {
    dir_ = (std::filesystem::temp_directory_path() / "ostrevan-panel-run-XXXXXX").string();
    // mkdtemp replaces the X's in place, hence the writable buffer. When this or the pipe fails,
    // `pid_` stays -1 and the destructor has no process to kill.
    if (::mkdtemp(dir_.data()) == nullptr) {
      return;
    }
    std::string conf_path = dir_ + "/conf.json";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the agent can read it.
    std::ofstream(conf_path) << encodeConfig(conf);
    int out[2];
    if (::pipe(out) != 0) {
      return;
    }
    // Built before the fork, so the child does not have to allocate memory between fork and exec.
    const AgentCommand command({OSTREVAN_BINARY, "-c", conf_path});
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      // Files that the agent creates by relative path land in the scratch directory and are
      // removed with it. On failure the child leaves with _exit, which skips the exit handlers and
      // buffers it shares with the test.
      if (::chdir(dir_.c_str()) != 0) {
        ::_exit(127);
      }
      ::execv(command.path(), command.argv());
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent has just closed its copy of the write end. If it kept that open, reading would
    // never reach the end of the output after the agent exits.
    out_fd_ = out[0];
  }
  ~Agent() {
    // Once waitForExit has reaped the process, its number may belong to another one, so no signal
    // may be sent to it.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) {
      ::close(out_fd_);
    }
    // The overload with an error code does not throw, which matters inside a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Reads the output until it holds `text` or the agent's output ends.
  bool waitForOutput(const std::string& text) {
    // Searches everything read so far, so text that arrived with an earlier call is found without
    // waiting.
    while (output_.find(text) == std::string::npos) {
      pollfd entry{out_fd_, POLLIN, 0};
      // The 20 seconds apply to each wait for new data, not to the whole call; an agent that keeps
      // printing extends it.
      if (::poll(&entry, 1, 20000) <= 0) {
        return false;
      }
      char chunk[4096];
      ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
      if (n <= 0) {
        return false;
      }
      output_.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }
  // Waits for the process to end; its exit status, or -1.
  int waitForExit() {
    // Looks for a text that the agent is not expected to print, so the loop reads until the output
    // ends or stays silent for 20 seconds. Draining the pipe first also keeps the agent from
    // blocking on a full one.
    while (waitForOutput("\x01never")) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    // A process ended by a signal has no exit status and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void interrupt() { ::kill(pid_, SIGINT); }
  // The agent's conf.json as it stands.
  std::string confFile() const {
    std::ifstream file(dir_ + "/conf.json");
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }
  pid_t pid() const { return pid_; }
  const std::string& output() const { return output_; }

private:
  std::string dir_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool exited_ = false;
  std::string output_;
};

Config panelConfig(unsigned short port) {
  Config conf;
  conf.loadDefaults();
  conf.Account = ""; // the link stays down: no relay is needed
  conf.ControlPanel.Port = std::to_string(port);
  return conf;
}

// One agent serves all tests of this suite, which saves starting a process for each. The tests
// must therefore leave it running and not rely on what another one did.
class RunningPanel : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    LoopbackListener free_port;
    port = free_port.port();
    // The port has to be released before the agent starts, because the agent binds the same
    // number.
    free_port.close();
    agent = new Agent(panelConfig(port));
    ASSERT_TRUE(agent->waitForOutput("Configuration interface")) << agent->output();
    // The banner is printed before the panel listens, so seeing it does not prove that a
    // connection will succeed. This tries for up to 10 seconds (500 times 20 ms).
    for (int i = 0; i < 500 && !TestHttpConnection(port).connected(); ++i) {
      std::this_thread::sleep_for(20ms);
    }
  }
  static void TearDownTestSuite() {
    delete agent;
    agent = nullptr;
  }
  static std::optional<TestReply> get(const std::string& target, const std::string& method = "GET",
                                      const std::string& headers = "",
                                      const std::string& body = "") {
    return httpRequest(port, method, target, headers, body);
  }

  static inline unsigned short port = 0;
  static inline Agent* agent = nullptr;
};

TEST_F(RunningPanel, PrintsTheBannerWithTheAddress) {
  EXPECT_NE(agent->output().find(expectedBanner("127.0.0.1", std::to_string(port))),
            std::string::npos)
      << agent->output();
}

TEST_F(RunningPanel, ServesTheAssetsWithTheirContentTypes) {
  // The query is not part of the route: the style sheet is served with "?v=1" as well. The script
  // below is fetched with POST, so assets do not depend on the method either.
  auto style = get("/style.css?v=1");
  ASSERT_TRUE(style);
  EXPECT_EQ(style->status, 200);
  EXPECT_EQ(style->header("content-type"), "text/css");
  EXPECT_NE(style->body.find(".menu_vertical"), std::string::npos);

  auto script = get("/ajax.js", "POST");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->header("content-type"), "application/javascript");
  EXPECT_NE(script->body.find("\"use strict\";"), std::string::npos);
}

TEST_F(RunningPanel, RoutesPagesAndRedirects) {
  // The third target is cleaned step by step: the double slash shrinks to one, "." goes away and
  // "x/.." cancels out, leaving "/log/" with its query kept. Unknown paths show the status page,
  // as does "/style.css/", whose trailing slash makes it a different path from the asset.
  struct Case {
    const char* target;
    int status;
    const char* location;
    const char* marker; // a text the body holds
  } cases[] = {
      {"/log", 301, "/log/", ""},
      {"/config", 301, "/config/", ""},
      {"//log/./x/../?q=1", 301, "/log/?q=1", ""},
      {"/log/extra", 200, "", "fg-primary\">Logs</div>"},
      {"/favicon.ico", 200, "", "fg-primary\">Status</div>"},
      {"/style.css/", 200, "", "fg-primary\">Status</div>"},
      {"/config/", 200, "", "value=\"save_config\""},
  };
  for (const Case& c : cases) {
    auto reply = get(c.target);
    ASSERT_TRUE(reply) << c.target;
    EXPECT_EQ(reply->status, c.status) << c.target;
    EXPECT_EQ(reply->header("location"), c.location) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(reply->header("content-type"), "text/html; charset=utf-8") << c.target;
      EXPECT_NE(reply->body.find(c.marker), std::string::npos) << c.target;
    }
  }
}

TEST_F(RunningPanel, AnswersTheStatusPollAndRefusesForeignCallers) {
  std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  auto status = get("/", "POST", form + "Origin: http://localhost:" + std::to_string(port) + "\r\n",
                    "ajax=1&action=status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(status->header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(status->header("access-control-allow-origin"),
            "http://localhost:" + std::to_string(port));
  // "init" or, once the link has refused its empty account, "error".
  EXPECT_TRUE(status->body.starts_with("{\"status\":\"")) << status->body;
  EXPECT_NE(status->body.find("\",\"ws_server\":\"wss://"), std::string::npos) << status->body;

  auto cross_site =
      get("/", "POST", form + "Origin: http://evil.example\r\n", "ajax=1&action=stop");
  ASSERT_TRUE(cross_site);
  EXPECT_EQ(cross_site->status, 403);

  // Host is checked apart from Origin: this request is a plain GET without an origin and has the
  // right port, so the foreign host name alone gets it refused.
  TestHttpConnection rebound(port);
  ASSERT_TRUE(rebound.send(
      "GET /log/?ajax=1 HTTP/1.1\r\nHost: evil.example:" + std::to_string(port) + "\r\n\r\n"));
  auto refused = rebound.read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
}

// Threads of process `pid`, or -1 when it cannot be read.
int threadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) {
      // "Threads:" has 8 characters, and stoi skips the tab that follows, so "Threads:\t3" gives
      // 3.
      return std::stoi(line.substr(8));
    }
  }
  return -1;
}

// With no panel traffic the handler threads end: left are the main thread (serving the panel),
// the link thread and the interrupt watcher.
TEST_F(RunningPanel, HoldsNoHandlerThreadOnceThePanelIsLeftAlone) {
#ifdef __SANITIZE_THREAD__
  const int expected = 4; // ThreadSanitizer runs a thread of its own in the agent
#else
  const int expected = 3;
#endif
  // Makes sure that a request has been handled first; otherwise the count could be right without
  // any handler thread having ended.
  auto page = get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  int threads = -1;
  // Waits up to 20 seconds (200 times 100 ms) and keeps the last count, so a failure reports the
  // number actually seen.
  for (int i = 0; i < 200 && (threads = threadsOf(agent->pid())) != expected; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(threads, expected);
}

// A panel on every interface, reached at 127.0.0.2 as a laptop reaches a shop's box at its LAN
// address: the configuration page's own save is taken, one posted from anywhere else is not.
TEST(PanelOnEveryInterface, TakesPostsFromTheAddressThePageWasOpenedAt) {
  LoopbackListener free_port;
  const unsigned short port = free_port.port();
  free_port.close();
  Config conf = panelConfig(port);
  // An empty host means every interface, and the banner then shows nothing between "//" and the
  // port.
  conf.ControlPanel.Host = "";
  Agent agent(conf);
  const std::string port_text = std::to_string(port);
  ASSERT_TRUE(agent.waitForOutput("Configuration interface: http://:" + port_text + "/"))
      << agent.output();
  for (int i = 0; i < 500 && !TestHttpConnection(port, "127.0.0.2").connected(); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  const std::string address = "127.0.0.2:" + port_text;
  auto post = [&](const std::string& target, const std::string& origin, const std::string& body) {
    TestHttpConnection connection(port, "127.0.0.2");
    EXPECT_TRUE(connection.send("POST " + target + " HTTP/1.1\r\nHost: " + address +
                                "\r\nConnection: close\r\nOrigin: " + origin +
                                "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                "Content-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body));
    return connection.read();
  };
  auto save = [&](const std::string& origin, const std::string& account) {
    return post("/config/", origin,
                "action=save_config&account=" + account + "&user=u&api_key=k&store_id=3&lang=en");
  };

  // The origins differ from the page's address in different ways: another site, another address
  // with the same port, and localhost with another port.
  for (const std::string& foreign :
       {std::string("http://evil.example"), "http://127.0.0.3:" + port_text,
        std::string("http://localhost:1")}) {
    auto refused = save(foreign, "foreign");
    ASSERT_TRUE(refused) << foreign;
    EXPECT_EQ(refused->status, 403) << foreign;
    EXPECT_EQ(refused->body, "Forbidden\n") << foreign;
  }
  // Checks the file as well as the replies: a 403 sent after the form had been stored would
  // otherwise go unnoticed.
  EXPECT_EQ(agent.confFile().find("foreign"), std::string::npos) << agent.confFile();

  // Origin and Host now name the same address and port, which is what a browser sends for the
  // page's own form.
  auto saved = save("http://" + address, "lan-shop");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200);
  EXPECT_NE(saved->body.find("Configuration saved!"), std::string::npos) << saved->body;
  EXPECT_NE(agent.confFile().find("\"Account\": \"lan-shop\""), std::string::npos)
      << agent.confFile();

  // The home page's buttons post the same way.
  auto status = post("/", "http://" + address, "ajax=1&action=status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_TRUE(status->body.starts_with("{\"status\":\"")) << status->body;
}

TEST(ControlPanelListen, ATakenPortPrintsTheBannerAndTheErrorAndExitsZero) {
  // Stays open until the test ends, so the agent's own bind to this port must fail.
  LoopbackListener taken;
  std::string port = std::to_string(taken.port());
  Agent agent(panelConfig(taken.port()));
  EXPECT_EQ(agent.waitForExit(), 0);
  std::string banner = expectedBanner("127.0.0.1", port);
  size_t at = agent.output().find(banner);
  ASSERT_NE(at, std::string::npos) << agent.output();
  // The search starts behind the banner, which proves the order of the two texts and not merely
  // that both were printed.
  EXPECT_NE(agent.output().find("listen tcp 127.0.0.1:" + port + ": bind: Address already in use\n",
                                at + banner.size()),
            std::string::npos)
      << agent.output();
}

} // namespace
