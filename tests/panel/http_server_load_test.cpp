// The HTTP server's limits with shortened settings: unfinished headers, slow bodies and idle
// connections are closed at their limits, a full server makes room, the request budget answers
// 503, and none of it touches an ordinary page load or the home page's polling. Then a page
// fetched beside 2000 idle connections, and beside 1100 that stopped half-way through a header.
#include "http_test_client.hpp"
#include "panel/http_server.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <dirent.h>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Limits no test here reaches unless it shortens them itself.
HttpServerSettings patientSettings() {
  HttpServerSettings settings;
  settings.header_timeout = 20s;
  settings.body_timeout = 20s;
  settings.body_rate_grace = 20s;
  settings.idle_timeout = 20s;
  return settings;
}

class HttpServerLimits : public ::testing::Test {
protected:
  void start(const HttpServerSettings& settings) {
    server = std::make_unique<HttpServer>(
        [this](const HttpRequest& request) {
          if (request.target == "/hold") {
            // Held in its handler until the test lets go.
            ++held;
            release.wait_for(20s);
          }
          HttpResponse reply;
          reply.body = request.target + "|" + std::to_string(request.body.size());
          return reply;
        },
        settings);
    ASSERT_EQ(server->listen("127.0.0.1", "0"), "");
    port = server->localPort();
    serving = std::thread([this] { server->run(); });
  }
  void TearDown() override {
    if (held > 0 && release.wait_for(0s) != std::future_status::ready) {
      release_held.set_value();
    }
    if (server) {
      server->stop();
      serving.join();
    }
  }

  // How long the server took to close `connection`, which must get no reply first.
  static std::chrono::milliseconds timeToClose(TestHttpConnection& connection,
                                               Clock::time_point since) {
    EXPECT_TRUE(connection.closedByServer());
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
  }

  bool waitUntilHeld(int count) {
    for (int i = 0; i < 1000 && held < count; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return held == count;
  }

  std::promise<void> release_held;
  std::shared_future<void> release = release_held.get_future().share();
  std::atomic<int> held{0};
  std::unique_ptr<HttpServer> server;
  std::thread serving;
  unsigned short port = 0;
};

TEST_F(HttpServerLimits, AnUnfinishedHeaderIsClosedAtItsLimit) {
  HttpServerSettings settings = patientSettings();
  settings.header_timeout = 300ms;
  start(settings);
  for (const char* sent : {"", "GET / HTTP/1.1\r\nHost: a\r\n"}) {
    auto begun = Clock::now();
    TestHttpConnection connection(port);
    ASSERT_TRUE(connection.send(sent));
    auto took = timeToClose(connection, begun);
    EXPECT_GE(took, 250ms) << "sent: " << sent;
    EXPECT_LT(took, 10s) << "sent: " << sent;
  }
}

TEST_F(HttpServerLimits, ASlowBodyIsClosed) {
  struct Case {
    const char* name;
    std::chrono::milliseconds body_timeout;
    std::size_t min_rate;
    std::chrono::milliseconds grace;
    std::size_t bytes_every_50ms;
  } cases[] = {
      // 200 bytes a second where 20 KB are asked for, once the grace is over.
      {"trickled below the rate", 20s, 20000, 300ms, 10},
      // Fast enough for the rate, but not done within the body's time.
      {"past the body's limit", 400ms, 1, 20s, 1000},
  };
  for (const Case& c : cases) {
    HttpServerSettings settings = patientSettings();
    settings.body_timeout = c.body_timeout;
    settings.body_min_rate = c.min_rate;
    settings.body_rate_grace = c.grace;
    start(settings);
    TestHttpConnection connection(port);
    auto begun = Clock::now();
    ASSERT_TRUE(connection.send("POST /f HTTP/1.1\r\nHost: a\r\nContent-Length: 1000000\r\n\r\n"));
    // Sent on until the server has closed (a send then fails) or for 10 s.
    while (Clock::now() - begun < 10s && connection.send(std::string(c.bytes_every_50ms, 'b'))) {
      std::this_thread::sleep_for(50ms);
    }
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun);
    EXPECT_GE(took, std::min(c.body_timeout, c.grace)) << c.name;
    EXPECT_LT(took, 10s) << c.name;
    EXPECT_FALSE(connection.read()) << c.name; // closed without a reply
    server->stop();
    serving.join();
    server.reset();
  }
}

TEST_F(HttpServerLimits, AnIdleKeptAliveConnectionIsClosedAtItsLimit) {
  HttpServerSettings settings = patientSettings();
  settings.idle_timeout = 300ms;
  start(settings);
  TestHttpConnection connection(port);
  ASSERT_TRUE(connection.send("GET /a HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(connection.read());
  auto answered = Clock::now();
  auto took = timeToClose(connection, answered);
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 10s);
}

// A browser's page load and the home page's status polls every 2 s, on one kept-alive
// connection, with the header and body limits far below the polling interval: they count from
// a request's first byte, not from the last reply. The idle limit stays well above it.
TEST_F(HttpServerLimits, TheLimitsNeverCloseAPageLoadOrThePolling) {
  HttpServerSettings settings;
  settings.header_timeout = 300ms;
  settings.body_timeout = 300ms;
  settings.body_rate_grace = 200ms;
  settings.idle_timeout = 20s;
  start(settings);
  TestHttpConnection browser(port);
  for (const char* asset : {"/", "/style.css?v=1", "/ajax.js?v=3"}) {
    ASSERT_TRUE(browser.send("GET " + std::string(asset) + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto reply = browser.read();
    ASSERT_TRUE(reply) << asset;
    EXPECT_EQ(reply->body, std::string(asset) + "|0");
  }
  const std::string poll = "POST / HTTP/1.1\r\nHost: a\r\nContent-Type: "
                           "application/x-www-form-urlencoded\r\nContent-Length: 20\r\n\r\n"
                           "ajax=1&action=status";
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(browser.send(poll)) << "poll " << i;
    auto reply = browser.read();
    ASSERT_TRUE(reply) << "poll " << i;
    EXPECT_EQ(reply->body, "/|20");
    EXPECT_TRUE(reply->keep_alive);
  }
}

// At the cap the oldest connection still waiting for a request header makes room, whether it
// is idle or stopped half-way through its header; one whose request is under way never does.
TEST_F(HttpServerLimits, AFullServerClosesItsOldestWaitingConnectionOrTheNewOne) {
  HttpServerSettings settings = patientSettings();
  settings.max_connections = 3;
  start(settings);
  TestHttpConnection busy(port);
  ASSERT_TRUE(busy.send("GET /hold HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(waitUntilHeld(1));
  TestHttpConnection unfinished(port);
  ASSERT_TRUE(unfinished.send("GET /unfinished HTTP/1.1\r\nHost: a\r\n"));
  // Answered after the unfinished header was sent, so the server has read that by now.
  TestHttpConnection idle(port);
  ASSERT_TRUE(idle.send("GET /first HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(idle.read()); // kept alive, waiting for its next request

  // The fourth takes the place of the unfinished header, the oldest that waits.
  auto fourth = httpRequest(port, "GET", "/fourth");
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->body, "/fourth|0");
  EXPECT_TRUE(unfinished.closedByServer(2s));
  ASSERT_TRUE(idle.send("GET /again HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto again = idle.read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "/again|0");

  // With every request under way, a newcomer is closed without a reply...
  ASSERT_TRUE(idle.send("GET /hold HTTP/1.1\r\nHost: a\r\n\r\n"));
  TestHttpConnection also_busy(port);
  ASSERT_TRUE(also_busy.send("GET /hold HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(waitUntilHeld(3));
  TestHttpConnection refused(port);
  ASSERT_TRUE(refused.send("GET /refused HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_TRUE(refused.closedByServer(2s));
  // ...and the requests under way are answered.
  release_held.set_value();
  for (TestHttpConnection* connection : {&busy, &idle, &also_busy}) {
    auto reply = connection->read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "/hold|0");
  }
}

TEST_F(HttpServerLimits, ABodyPastTheRequestBudgetGets503) {
  HttpServerSettings settings = patientSettings();
  settings.request_budget = 1024 * 1024;
  start(settings);
  const std::string header = "POST /f HTTP/1.1\r\nHost: a\r\nContent-Length: 700000\r\n";
  // "100 Continue" comes once the server has taken the body into its budget.
  TestHttpConnection holding(port);
  ASSERT_TRUE(holding.send(header + "Expect: 100-continue\r\n\r\n"));
  auto go_on = holding.read();
  ASSERT_TRUE(go_on);
  ASSERT_EQ(go_on->status, 100);
  ASSERT_TRUE(holding.send(std::string(1000, 'b')));

  // The same again would pass the budget.
  TestHttpConnection second(port);
  ASSERT_TRUE(second.send(header + "\r\n"));
  auto over = second.read();
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 503);
  EXPECT_EQ(over->body, "503 Service Unavailable\n");
  EXPECT_EQ(over->header("connection"), "close");
  EXPECT_TRUE(second.closedByServer());

  // The first is still taken, and once it is answered its share is free again.
  ASSERT_TRUE(holding.send(std::string(699000, 'b')));
  auto first = holding.read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "/f|700000");
  auto again = httpRequest(port, "POST", "/g", "", std::string(700000, 'c'));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "/g|700000");
}

// ---------------------------------------------------------------------------------------------

int threadsOfThisProcess() {
  int count = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  while (dirent* entry = tasks ? ::readdir(tasks) : nullptr) {
    count += entry->d_name[0] != '.';
  }
  if (tasks) {
    ::closedir(tasks);
  }
  return count;
}

// A plain connected socket: 2000 test clients with an I/O context each would double the
// descriptors.
int connectTo(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the server has closed `fd` (end of stream or reset), waiting at most `limit`.
bool closedByServer(int fd, std::chrono::milliseconds limit) {
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(limit.count())) <= 0) {
    return false;
  }
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// The real connection cap, with clients that connect and send a little or nothing: the oldest
// are closed to make room, in the order they came, and a page is answered at once beside them.
TEST_F(HttpServerLimits, AFullServerLeavesRoomForAPage) {
  struct Case {
    const char* name;
    int connections;
    std::string_view sent; // by each connection, and then nothing more
  } cases[] = {
      {"idle connections", 2000, ""},
      {"unfinished headers", 1100, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
  };
  const std::size_t cap = HttpServerSettings{}.max_connections;
  // Both ends of every connection the server keeps live in this process, plus the test's own.
  const rlim_t needed = 2000 + cap + 256;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < needed) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, needed);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < needed) {
    GTEST_SKIP() << "needs " << needed << " descriptors, the hard limit is " << files.rlim_max;
  }
  for (const Case& c : cases) {
    HttpServerSettings settings = patientSettings();
    settings.header_timeout = 60s; // far beyond the test: only the cap closes connections
    start(settings);
    std::vector<int> clients;
    for (int i = 0; i < c.connections; ++i) {
      int fd = connectTo(port);
      ASSERT_GE(fd, 0) << c.name << ": connection " << i;
      clients.push_back(fd);
      ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(c.sent.size()))
          << c.name << ": connection " << i;
    }
    // The server has taken every one once the newest of those it closed to make room is gone.
    const int closed_before_page = c.connections - static_cast<int>(cap);
    ASSERT_TRUE(closedByServer(clients[closed_before_page - 1], 20'000ms)) << c.name;

    auto begun = Clock::now();
    auto page = httpRequest(port, "GET", "/");
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begun);
    ASSERT_TRUE(page) << c.name;
    EXPECT_EQ(page->body, "/|0") << c.name;
    EXPECT_LT(took, 3s) << c.name; // about a millisecond when the machine is not busy
    RecordProperty(std::string("page_us_beside_") + (c.sent.empty() ? "idle" : "unfinished"),
                   static_cast<int>(took.count()));
    EXPECT_LT(threadsOfThisProcess(), 32) << c.name;

    // The page took the place of the oldest one left; the newer ones are all still open.
    const int closed_expected = closed_before_page + 1;
    int closed = 0;
    for (int i = 0; i < c.connections; ++i) {
      bool is_closed = closedByServer(clients[i], i < closed_expected ? 5000ms : 0ms);
      closed += is_closed;
      EXPECT_EQ(is_closed, i < closed_expected) << c.name << ": connection " << i;
      if (is_closed != (i < closed_expected)) {
        break;
      }
    }
    EXPECT_EQ(closed, closed_expected) << c.name;
    for (int fd : clients) {
      ::close(fd);
    }
    server->stop();
    serving.join();
    server.reset();
  }
}

} // namespace
