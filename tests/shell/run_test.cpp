// The run's end: an interrupt closes a live link with 1000 before the agent exits with status 0,
// and the job in hand at that moment is printed or kept, never lost.
#include "program_run.hpp"
#include "support/full_listener.hpp"
#include "support/test_printer.hpp"
#include "support/test_relay.hpp"
#include "temp_dir.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

std::string agentConf(std::uint16_t relay_port, std::uint16_t panel_port) {
  return R"({"Server":{"Host":"127.0.0.1","Port":")" + std::to_string(relay_port) +
         R"(","Secure":"no"},"Account":"acme","Id":"1",)"
         R"("ControlPanel":{"Host":"127.0.0.1","Port":")" +
         std::to_string(panel_port) + R"("},"Auth":{"User":"","API_key":""},"Lang":"en"})";
}

// One HTTP/1.1 exchange with the panel on loopback; the whole answer, empty when none came.
std::string askPanel(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A panel that hangs fails the test within the limit instead of holding it until CTest's.
  constexpr auto kAnswerLimit = 20s;
  const timeval each_wait{static_cast<time_t>(kAnswerLimit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &each_wait, sizeof each_wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &each_wait, sizeof each_wait);
  const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char chunk[4096];
    for (ssize_t got; std::chrono::steady_clock::now() < deadline &&
                      (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) {
      answer.append(chunk, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return answer;
}

// What systemd's notification socket would receive.
class NotifySocket {
public:
  explicit NotifySocket(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~NotifySocket() { ::close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // Reads datagrams until one equals `state`; all of them are kept in received().
  bool waitFor(const std::string& state, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::find(received_.begin(), received_.end(), state) == received_.end()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd waiting{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
        return false;
      }
      char datagram[1024];
      const ssize_t got = ::recv(fd_, datagram, sizeof datagram, 0);
      if (got > 0) {
        received_.emplace_back(datagram, static_cast<std::size_t>(got));
      }
    }
    return true;
  }
  // Takes every datagram that waits, without waiting for more.
  const std::vector<std::string>& drain() {
    char datagram[1024];
    for (ssize_t got; (got = ::recv(fd_, datagram, sizeof datagram, MSG_DONTWAIT)) > 0;) {
      received_.emplace_back(datagram, static_cast<std::size_t>(got));
    }
    return received_;
  }
  const std::vector<std::string>& received() const { return received_; }

private:
  int fd_ = -1;
  std::vector<std::string> received_;
};

TEST(Run, InterruptClosesALiveLinkWith1000AndExitsWithZero) {
  std::signal(SIGPIPE, SIG_IGN);
  TestRelay relay;
  ASSERT_TRUE(relay.listening());
  TempDir dir;
  writeFile(dir / "conf.json", agentConf(relay.port(), 0));

  // The agent is interrupted once the relay has confirmed its authentication: the link is
  // "connected" by then.
  auto running = std::async(std::launch::async, [&] {
    return runProgram({"ostrevan"}, dir.path(), "Authentication OK\n");
  });
  auto session = relay.accept(std::chrono::seconds(30));
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->readFrame()); // the authentication message
  session->sendText(R"({"Head":{"session_id":1,"status":1}})");
  const auto close = session->readFrame(std::chrono::seconds(30));
  ASSERT_TRUE(close) << "no close before the agent ended: " << running.get().out;
  EXPECT_EQ(close->opcode, kOpClose);
  EXPECT_EQ(close->payload, "\x03\xE8");
  session->sendClose(1000);

  const ProgramRun run = running.get();
  ASSERT_EQ(run.failure, "");
  EXPECT_EQ(run.exit_status, 0) << run.out;
  EXPECT_NE(run.out.find("\nExiting...\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.err, "");
}

// Run by systemd as a Type=notify service: READY=1 once the panel answers, the link's state in
// STATUS= lines as it connects and stops, STOPPING=1 when the interrupt ends it.
TEST(Run, SystemdHearsReadinessTheLinksStatusAndTheStop) {
  std::signal(SIGPIPE, SIG_IGN);
  TestRelay relay;
  TempDir dir;
  const std::uint16_t panel_port = unusedLoopbackPort();
  writeFile(dir / "conf.json", agentConf(relay.port(), panel_port));
  NotifySocket notify(dir / "notify");
  std::atomic<bool> done{false};
  auto running = std::async(std::launch::async, [&] {
    return runProgram({"ostrevan"}, dir.path(), [&done](const std::string&) { return done.load(); },
                      {"NOTIFY_SOCKET=" + (dir / "notify")});
  });

  ASSERT_TRUE(notify.waitFor("READY=1"));
  EXPECT_EQ(askPanel(panel_port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                .rfind("HTTP/1.1 200 ", 0),
            0u)
      << "ready means the panel answers";

  auto session = relay.accept(30s);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->readFrame()); // the authentication message
  const std::string relay_address = "127.0.0.1:" + std::to_string(relay.port());
  ASSERT_TRUE(notify.waitFor("STATUS=Link connected to " + relay_address));

  // Disconnect on the home page: the relay answers the close, the link is stopped.
  const std::string body = "ajax=1&action=stop";
  auto stopping = std::async(std::launch::async, [&] {
    return askPanel(panel_port, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                "Content-Type: application/x-www-form-urlencoded\r\n"
                                "Content-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  const auto close = session->readFrame(30s);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, kOpClose);
  session->sendClose(1000);
  EXPECT_NE(stopping.get().find("{\"status\":\"stopped\"}"), std::string::npos);
  ASSERT_TRUE(notify.waitFor("STATUS=Link stopped"));

  done = true; // the interrupt
  const ProgramRun run = running.get();
  EXPECT_EQ(run.exit_status, 0) << run.out;
  ASSERT_TRUE(notify.waitFor("STOPPING=1", 5s));
  std::vector<std::string> statuses;
  for (const std::string& state : notify.received()) {
    if (state.starts_with("STATUS=")) {
      statuses.push_back(state);
    }
  }
  EXPECT_THAT(statuses, testing::ElementsAre("STATUS=Link connecting to " + relay_address,
                                             "STATUS=Link connected to " + relay_address,
                                             "STATUS=Link stopped"));
  const auto& all = notify.drain();
  EXPECT_EQ(std::count(all.begin(), all.end(), "READY=1"), 1) << "ready once only";
}

std::string networkJob(const std::string& socket, std::string_view data) {
  return R"({"Head":{"status":1},"Body":{"socket":")" + socket + R"(","payload":")" +
         encodeBase64ForTest(data) + R"("}})";
}

std::string jobBytes(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t k = 0; k < size; ++k) {
    data[k] = static_cast<char>((k * 7 + k / 251) & 0xFF);
  }
  return data;
}

std::vector<std::string> spoolFiles(const TempDir& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "spool", ec)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// One run of the agent in `dir` against `relay`: the relay confirms the authentication and
// sends `job` (if any); the agent is interrupted once `interrupt_when` holds, and the relay
// answers its close. The moment of the interrupt is kept, to time the way out.
struct InterruptedRun {
  ProgramRun run;
  std::chrono::steady_clock::time_point interrupted;
  std::chrono::steady_clock::time_point ended;
};

InterruptedRun runAndInterrupt(const TempDir& dir, TestRelay& relay, const std::string& job,
                               const std::function<bool(const std::string& out)>& interrupt_when,
                               const std::vector<int>& ignored_signals = {}) {
  auto interrupted = std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(0);
  auto running =
      std::async(std::launch::async, [&dir, interrupt_when, interrupted, ignored_signals] {
        ProgramRun run = runProgram(
            {"ostrevan"}, dir.path(),
            [interrupt_when, interrupted](const std::string& out) {
              if (!interrupt_when(out)) {
                return false;
              }
              interrupted->store(std::chrono::steady_clock::now().time_since_epoch().count());
              return true;
            },
            {}, ignored_signals);
        return std::make_pair(std::move(run), std::chrono::steady_clock::now());
      });
  // An agent interrupted before it dialled is not waited for.
  std::unique_ptr<RelaySession> session;
  while (!session && running.wait_for(0s) != std::future_status::ready) {
    session = relay.accept(100ms);
  }
  if (session) {
    session->readFrame(); // the authentication message
    session->sendText(R"({"Head":{"session_id":1,"status":1}})");
    if (!job.empty()) {
      session->sendText(job);
    }
    // The agent's close, after the interrupt, is answered.
    for (auto frame = session->readFrame(30s); frame; frame = session->readFrame(30s)) {
      if (frame->opcode == kOpClose) {
        session->sendClose(1000);
        break;
      }
    }
  }
  auto [run, ended] = running.get();
  const std::chrono::steady_clock::time_point at{
      std::chrono::steady_clock::duration(interrupted->load())};
  return {std::move(run), at, ended};
}

// A printer behind a router that is off: the job's connect hangs, and the service is stopped a
// moment later. The job is kept on disk at once, the agent ends, and the next start prints it
// once.
TEST(Run, InterruptWhileTheConnectHangsKeepsTheJobForTheNextStart) {
  std::signal(SIGPIPE, SIG_IGN);
  TestRelay relay;
  TempDir dir;
  writeFile(dir / "conf.json", agentConf(relay.port(), 0));
  auto hanging = std::make_unique<FullListener>();
  ASSERT_TRUE(hanging->ok());
  const std::uint16_t port = hanging->port();
  const std::string socket = hanging->socket();
  const std::string data = jobBytes(20000);

  // Interrupted half a second into the connect, which would run for 10 s.
  std::chrono::steady_clock::time_point sending{};
  const InterruptedRun first =
      runAndInterrupt(dir, relay, networkJob(socket, data), [&](const std::string& out) {
        if (out.find("Sending data to " + socket + "\n") == std::string::npos) {
          return false;
        }
        if (sending == std::chrono::steady_clock::time_point{}) {
          sending = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - sending > 500ms;
      });
  ASSERT_EQ(first.run.failure, "");
  EXPECT_EQ(first.run.exit_status, 0) << first.run.out;
  EXPECT_LT(first.ended - first.interrupted, 12s);
  const std::string kept = "Printer " + socket + " not reachable, job kept for retry (1 waiting)";
  EXPECT_NE(first.run.out.find("Exiting...\n" + kept + "\n"), std::string::npos) << first.run.out;
  EXPECT_EQ(first.run.out.find("Error: network printer not found"), std::string::npos)
      << first.run.out;
  ASSERT_EQ(spoolFiles(dir).size(), 1u) << "the job is on disk";

  // The printer is back: the next start prints the job, once.
  hanging.reset();
  TestPrinter printer(port);
  ASSERT_TRUE(printer.ok());
  const InterruptedRun second = runAndInterrupt(dir, relay, "", [&](const std::string& out) {
    return out.find("Authentication OK\n") != std::string::npos &&
           printer.connections().size() == 1;
  });
  EXPECT_EQ(second.run.exit_status, 0) << second.run.out;
  EXPECT_NE(second.run.out.find("Kept jobs loaded for retry: 1\n"), std::string::npos)
      << second.run.out;
  EXPECT_NE(second.run.out.find("Kept job delivered to " + socket + "\n"), std::string::npos)
      << second.run.out;
  ASSERT_EQ(printer.connections().size(), 1u);
  EXPECT_TRUE(printer.connections()[0] == data) << "the job arrived changed";
  EXPECT_TRUE(spoolFiles(dir).empty());
}

// A printer that reads slowly: the job is being written when the service is stopped. It is
// given the time it needs (up to 10 s), reaches the printer whole before the agent ends, and is
// not kept.
TEST(Run, InterruptDuringASlowWriteLetsTheJobFinish) {
  std::signal(SIGPIPE, SIG_IGN);
  TestRelay relay;
  TempDir dir;
  writeFile(dir / "conf.json", agentConf(relay.port(), 0));
  TestPrinter printer(0, TestPrinter::Behaviour::slow); // about 2 s for the job
  ASSERT_TRUE(printer.ok());
  const std::string data = jobBytes(20000);

  const InterruptedRun run =
      runAndInterrupt(dir, relay, networkJob(printer.socket(), data),
                      [&](const std::string&) { return printer.accepted() == 1; });
  ASSERT_EQ(run.run.failure, "");
  EXPECT_EQ(run.run.exit_status, 0) << run.run.out;
  EXPECT_LT(run.ended - run.interrupted, 12s);
  // The printer had the whole job by the time the agent ended.
  ASSERT_EQ(printer.connections().size(), 1u) << run.run.out;
  EXPECT_TRUE(printer.connections()[0] == data) << "the job arrived cut";
  EXPECT_EQ(run.run.out.find("kept for retry"), std::string::npos) << run.run.out;
  EXPECT_TRUE(spoolFiles(dir).empty());
}

// A parent that leaves SIGCHLD ignored (a careless service manager or shell) would have the kernel
// reap lpr before the agent's watch could: every local job would wait for its limit and fail.
TEST(Run, LocalJobsRunLprAlsoWhenTheAgentIsStartedWithSigchldIgnored) {
  if (::access("/usr/bin/lpr", X_OK) != 0) {
    GTEST_SKIP() << "no lpr on this machine";
  }
  std::signal(SIGPIPE, SIG_IGN);
  TestRelay relay;
  TempDir dir;
  writeFile(dir / "conf.json", agentConf(relay.port(), 0));
  // A queue no scheduler has: lpr runs and fails at once.
  const std::string queue = "ostrevan-no-such-queue";
  const std::string job = R"({"Head":{"status":1},"Body":{"name":")" + queue + R"(","payload":")" +
                          encodeBase64ForTest("order") + R"("}})";
  const std::string outcome = "Error: local device communication error - [" + queue + "]\n";
  const InterruptedRun run = runAndInterrupt(
      dir, relay, job,
      [&](const std::string& out) { return out.find(outcome) != std::string::npos; }, {SIGCHLD});
  ASSERT_EQ(run.run.failure, "");
  EXPECT_NE(run.run.out.find("LINUX USB PRINT!\nError getting command output.\n" + outcome),
            std::string::npos)
      << run.run.out;
  EXPECT_EQ(run.run.out.find("Error type lpr"), std::string::npos) << run.run.out;
}

// A panel that cannot listen (its port is taken) ends the agent: units ordered after it must not
// be told it is ready.
TEST(Run, NoReadinessFromAPanelThatCannotListen) {
  std::signal(SIGPIPE, SIG_IGN);
  TestRelay relay;
  TempDir dir;
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::uint16_t panel_port = ntohs(address.sin_port);
  writeFile(dir / "conf.json", agentConf(relay.port(), panel_port));
  NotifySocket notify(dir / "notify");

  // Interrupted only if it is still running after 20 s, which is the failure.
  const auto started = std::chrono::steady_clock::now();
  const ProgramRun run = runProgram(
      {"ostrevan"}, dir.path(),
      [started](const std::string&) { return std::chrono::steady_clock::now() - started > 20s; },
      {"NOTIFY_SOCKET=" + (dir / "notify")});
  ::close(taken);
  EXPECT_EQ(run.exit_status, 0) << run.out;
  EXPECT_EQ(run.out.find("Exiting..."), std::string::npos) << "it ended by itself";
  EXPECT_NE(run.out.find("Configuration interface: http://127.0.0.1:" + std::to_string(panel_port)),
            std::string::npos)
      << run.out;
  EXPECT_THAT(notify.drain(), testing::Not(testing::Contains("READY=1")));
}

} // namespace
