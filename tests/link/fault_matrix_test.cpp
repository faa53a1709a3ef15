// The whole link under faults: a real WSClient with the real dispatch and network delivery, a
// test relay that misbehaves and a test printer. Each fault must be reported with its exact
// texts, and the job that comes after it must still reach the printer byte for byte.
#include "link/dispatch.hpp"
#include "link/relay_protocol.hpp"
#include "link/ws_client.hpp"
#include "print/printers.hpp"
#include "support/output_capture.hpp"
#include "support/relay_config.hpp"
#include "support/test_ca.hpp"
#include "support/test_printer.hpp"
#include "support/test_relay.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using testing::ElementsAreArray;
using testing::HasSubstr;

const std::string kConnecting = "Connnecting... (watch out for sockets that are already in use!)";
const std::string kConnected = " -> Connected to server";

// Bytes of every value, so that a lost, added or changed byte shows.
std::string jobBytes(std::size_t size, int seed) {
  std::string data(size, '\0');
  for (std::size_t k = 0; k < size; ++k) {
    data[k] = static_cast<char>((k * 31 + static_cast<std::size_t>(seed) * 7 + k / 251) & 0xFF);
  }
  return data;
}

std::string networkJob(const std::string& socket, std::string_view data) {
  return R"({"Head":{"status":1},"Body":{"socket":")" + socket + R"(","payload":")" +
         encodeBase64ForTest(data) + R"("}})";
}

class LinkFaults : public testing::Test {
protected:
  // The relay's writes to a connection the agent dropped must not end the test program.
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }

  // The real dispatch; the waits between attempts are recorded and `between_attempts` runs in
  // their place, so that a test can mend the fault before the next attempt.
  WSClient::Options options() {
    WSClient::Options result;
    // Runs on the link thread, which it holds until the fault is mended.
    result.reconnect_wait = [this](std::chrono::milliseconds delay) {
      waits.push_back(delay);
      if (between_attempts) {
        between_attempts();
      }
      return std::chrono::milliseconds(0);
    };
    result.ws_settings.close_wait = 1s;
    return result;
  }

  static std::unique_ptr<RelaySession> acceptAuthenticated(TestRelay& relay) {
    auto session = relay.accept(30s);
    EXPECT_TRUE(session);
    if (!session) {
      return session;
    }
    const auto auth = session->readFrame();
    EXPECT_TRUE(auth && auth->payload == authMessage("acme", "1", "", ""));
    return session;
  }

  // Sends a job and waits until the printer has it and the agent has logged it as sent (it sees
  // the printer's end of the connection after the printer has the bytes).
  void deliver(RelaySession& session, int seed, const OutputCapture& capture) {
    const std::string data = jobBytes(3000 + static_cast<std::size_t>(seed), seed);
    const std::string sent = deliveredLog()[0];
    const std::size_t logged = capture.countLogged(sent);
    ASSERT_TRUE(session.sendText(networkJob(printer.socket(), data)));
    ASSERT_TRUE(printer.waitForConnections(++delivered));
    EXPECT_TRUE(printer.connections().back() == data) << "job " << seed << " arrived changed";
    ASSERT_TRUE(capture.waitForLogged(sent, logged + 1));
  }

  // The lines one delivered job adds.
  Lines deliveredLines() const { return {"Sending data to " + printer.socket()}; }
  Lines deliveredLog() const { return {"Payload sent to network device: " + printer.socket()}; }

  TestPrinter printer;
  std::size_t delivered = 0;
  std::vector<std::chrono::milliseconds> waits;
  std::function<void()> between_attempts;
};

Lines concat(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// Faults that come while the link is up. The relay sends a good job, then the fault, then the
// next job: on the same connection when the link survives the fault, on the new connection
// when the agent reconnects by itself, or after the user starts the link again when the fault
// ends it.
TEST_F(LinkFaults, RelayFaultsDuringTheLink) {
  enum class After { same_connection, reconnects, restart };
  struct Case {
    const char* name;
    std::function<void(RelaySession&)> fault;
    After after;
    Lines printed; // between the first job and the next connection's lines
    Lines logged;
  };
  const std::string garbage = "not json";
  const std::string half_job = networkJob("127.0.0.1:1", jobBytes(2000, 9));
  const std::string refused_socket = "127.0.0.1:" + std::to_string(unusedLoopbackPort());
  const std::string lost = "Connection closed. Status: StatusCode(-1)";
  const std::string lost_log = "Connection error. Status: StatusCode(-1).";
  const Case cases[] = {
      {"relay drops TCP in the middle of a message",
       [&](RelaySession& s) {
         // A frame header for the whole job, then only half of it.
         std::string frame = "\x81\x7E";
         frame += static_cast<char>(half_job.size() >> 8);
         frame += static_cast<char>(half_job.size() & 0xFF);
         s.sendRaw(frame + half_job.substr(0, half_job.size() / 2));
         std::this_thread::sleep_for(100ms);
         s.drop();
       },
       After::reconnects, Lines{lost}, Lines{lost_log}},
      {"text that is not JSON", [&](RelaySession& s) { s.sendText(garbage); },
       After::same_connection,
       Lines{"Error decoding JSON message", decodeMessage(garbage).error,
             "&[110 111 116 32 106 115 111 110]"},
       Lines{}},
      {"ping flood",
       [](RelaySession& s) {
         constexpr int kPings = 2000;
         std::thread pinging([&] {
           for (int k = 0; k < kPings; ++k) {
             s.sendPing(std::to_string(k));
           }
         });
         // Pings that come while a pong is being written share one pong, for the latest of
         // them: each pong answers a later ping than the one before, the last the last.
         int answered = -1;
         while (answered < kPings - 1) {
           const auto pong = s.readFrame();
           if (!pong || pong->opcode != kOpPong || std::stoi(pong->payload) <= answered) {
             break;
           }
           answered = std::stoi(pong->payload);
         }
         pinging.join();
         EXPECT_EQ(answered, kPings - 1) << "the last ping answered, pongs in order";
       },
       After::same_connection, Lines{}, Lines{}},
      {"printer refuses the connection",
       [&](RelaySession& s) { s.sendText(networkJob(refused_socket, "x")); },
       After::same_connection,
       Lines{"Sending data to " + refused_socket,
             "Error: network printer not found " + refused_socket,
             "Printer " + refused_socket + " not reachable, job kept for retry (1 waiting)"},
       Lines{"Error: network printer not found -> " + refused_socket,
             "Printer " + refused_socket + " not reachable, job kept for retry (1 waiting)"}},
      {"message over the size limit",
       [](RelaySession& s) {
         s.sendText(std::string(kMaxMessageBytes + 1, ' '));
         const auto close = s.readFrame();
         EXPECT_TRUE(close && close->opcode == kOpClose &&
                     close->payload == "\x03\xF1read limited at 32769 bytes");
       },
       After::restart, Lines{lost}, Lines{lost_log}},
      {"close frame with an invalid code",
       [](RelaySession& s) {
         s.sendClose(1005);
         const auto close = s.readFrame();
         EXPECT_TRUE(close && close->opcode == kOpClose &&
                     close->payload.substr(0, 2) == "\x03\xEA");
       },
       After::restart, Lines{lost}, Lines{lost_log}},
  };

  ASSERT_TRUE(printer.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRelay relay;
    LiveConfig live(relayConfig("127.0.0.1", relay.port(), false));
    WSClient client(live.snapshot(), options());
    waits.clear();
    OutputCapture capture;
    client.start(live);
    auto session = acceptAuthenticated(relay);
    ASSERT_TRUE(session);
    deliver(*session, 1, capture);

    c.fault(*session);

    if (c.after == After::reconnects) {
      session = acceptAuthenticated(relay);
    } else if (c.after == After::restart) {
      ASSERT_TRUE(client.waitForLoopEnd(10s));
      EXPECT_EQ(client.snapshot().status(), "error");
      EXPECT_FALSE(relay.accept(300ms)) << "the agent does not reconnect by itself";
      client.start(live);
      session = acceptAuthenticated(relay);
    }
    ASSERT_TRUE(session);
    deliver(*session, 2, capture);
    session->sendClose(1000);
    ASSERT_TRUE(client.waitForLoopEnd(10s));
    const CapturedOutput out = capture.finish();

    Lines reconnect_printed;
    Lines reconnect_logged;
    if (c.after == After::reconnects) {
      ASSERT_EQ(waits.size(), 1u);
      reconnect_printed = {formatReconnectDelay(waits[0]), kConnecting, kConnected};
      reconnect_logged = {"Connected to server"};
    } else if (c.after == After::restart) {
      EXPECT_TRUE(waits.empty());
      reconnect_printed = {kConnecting, kConnected};
      reconnect_logged = {"Connected to server"};
    }
    EXPECT_THAT(out.printed,
                ElementsAreArray(concat({{kConnecting, kConnected},
                                         deliveredLines(),
                                         c.printed,
                                         reconnect_printed,
                                         deliveredLines(),
                                         {"Connection closed. Status: StatusNormalClosure"}})));
    EXPECT_THAT(out.logged,
                ElementsAreArray(concat({{"Connected to server"},
                                         deliveredLog(),
                                         c.logged,
                                         reconnect_logged,
                                         deliveredLog(),
                                         {"Connection error. Status: StatusNormalClosure."}})));
  }
}

class LinkTlsFaults : public LinkFaults {
protected:
  void SetUp() override {
    LinkFaults::SetUp();
    ASSERT_TRUE(TestCa::shared().ok()) << TestCa::shared().error;
  }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  static TestRelay::Options tls(const std::string& cert, const std::string& key,
                                std::uint16_t port = 0) {
    TestRelay::Options relay_options;
    relay_options.tls = true;
    relay_options.cert_file = cert;
    relay_options.key_file = key;
    relay_options.port = port;
    return relay_options;
  }
};

// A relay whose certificate is not trusted or names another host: the open fails, the loop
// waits and tries again, and once the certificate is in order the next job is printed.
TEST_F(LinkTlsFaults, BadCertificateFailsTheOpenAndTheLoopRetries) {
  struct Case {
    const char* name;
    bool trusted;
    bool other_name;
    const char* verify_text;
  };
  const Case cases[] = {
      {"untrusted certificate", false, false, "unable to get local issuer certificate"},
      {"certificate for another host", true, true, "IP address mismatch"},
  };
  const TestCa& ca = TestCa::shared();
  ASSERT_TRUE(printer.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("SSL_CERT_FILE", c.trusted ? ca.ca_file.c_str() : ca.other_cert.c_str(), 1);
    auto relay = std::make_unique<TestRelay>(c.other_name ? tls(ca.other_cert, ca.other_key)
                                                          : tls(ca.cert_file, ca.key_file));
    ASSERT_TRUE(relay->listening());
    const std::uint16_t port = relay->port();
    LiveConfig live(relayConfig("127.0.0.1", port, true));
    WSClient client(live.snapshot(), options());
    waits.clear();

    // The agent's next attempt waits until the test has put the certificate right.
    std::promise<void> mended;
    std::shared_future<void> mended_future = mended.get_future().share();
    between_attempts = [mended_future] { mended_future.wait(); };

    OutputCapture capture;
    client.start(live);
    EXPECT_FALSE(relay->accept(30s)) << "the TLS handshake fails";
    if (c.other_name) {
      relay.reset(); // the same port, now with the right certificate
      relay = std::make_unique<TestRelay>(tls(ca.cert_file, ca.key_file, port));
      ASSERT_TRUE(relay->listening());
    } else {
      setenv("SSL_CERT_FILE", ca.ca_file.c_str(), 1);
    }
    mended.set_value();
    auto session = acceptAuthenticated(*relay);
    ASSERT_TRUE(session);
    deliver(*session, 3, capture);
    session->sendClose(1000);
    ASSERT_TRUE(client.waitForLoopEnd(10s));
    between_attempts = nullptr;
    const CapturedOutput out = capture.finish();

    const std::string address = "wss://127.0.0.1:" + std::to_string(port) + "/ws/";
    ASSERT_EQ(waits.size(), 1u);
    ASSERT_EQ(out.printed.size(), 8u) << testing::PrintToString(out.printed);
    EXPECT_THAT(out.printed[2], HasSubstr(c.verify_text));
    EXPECT_THAT(out.printed, ElementsAreArray(concat(
                                 {{kConnecting, "Error open socket: " + address, out.printed[2],
                                   formatReconnectDelay(waits[0]), kConnecting, kConnected},
                                  deliveredLines(),
                                  {"Connection closed. Status: StatusNormalClosure"}})));
    EXPECT_THAT(out.logged,
                ElementsAreArray(concat({{"Error open socket: " + address, "Connected to server"},
                                         deliveredLog(),
                                         {"Connection error. Status: StatusNormalClosure."}})));
  }
}

// Two network namespaces joined by a veth pair: the agent and its printer in one, the relay in
// the other. Taking the relay's end down makes the relay vanish without a word, as a crashed
// host or a cut cable does; on loopback the peer's kernel would answer the keep-alive probes.
class VethPair {
public:
  VethPair() {
    const std::string id = std::to_string(::getpid());
    agent_ns_ = "ostrevan-a" + id;
    relay_ns_ = "ostrevan-r" + id;
    relay_link_ = "ostvr" + id;
    const std::string agent_link = "ostva" + id;
    const std::string commands[] = {
        "ip netns add " + agent_ns_,
        "ip netns add " + relay_ns_,
        "ip link add " + agent_link + " netns " + agent_ns_ + " type veth peer name " +
            relay_link_ + " netns " + relay_ns_,
        "ip -n " + agent_ns_ + " addr add 10.231.0.1/24 dev " + agent_link,
        "ip -n " + relay_ns_ + " addr add " + std::string(kRelayAddress) + "/24 dev " + relay_link_,
        "ip -n " + agent_ns_ + " link set lo up",
        "ip -n " + agent_ns_ + " link set " + agent_link + " up",
        "ip -n " + relay_ns_ + " link set " + relay_link_ + " up",
    };
    for (const std::string& command : commands) {
      if (!run(command)) {
        error_ = "`" + command + "` failed";
        return;
      }
    }
    agent_fd_ = ::open(("/var/run/netns/" + agent_ns_).c_str(), O_RDONLY | O_CLOEXEC);
    relay_fd_ = ::open(("/var/run/netns/" + relay_ns_).c_str(), O_RDONLY | O_CLOEXEC);
    if (agent_fd_ < 0 || relay_fd_ < 0) {
      error_ = "cannot open the namespaces";
    }
  }
  ~VethPair() {
    for (int fd : {agent_fd_, relay_fd_}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
    // Deleting a namespace also removes its end of the pair, and with it the other end.
    run("ip netns del " + agent_ns_);
    run("ip netns del " + relay_ns_);
  }
  VethPair(const VethPair&) = delete;
  VethPair& operator=(const VethPair&) = delete;

  static constexpr const char* kRelayAddress = "10.231.0.2";
  const std::string& error() const { return error_; }
  // Back up, the agent's side also forgets that the relay's address went unanswered, so that
  // the next connect is not refused with "No route to host" from a stale neighbour entry.
  bool setRelayLink(bool up) const {
    return run("ip -n " + relay_ns_ + " link set " + relay_link_ + (up ? " up" : " down")) &&
           (!up || run("ip -n " + agent_ns_ + " neigh flush all"));
  }
  // Runs `work` on a thread of its own inside the agent's or the relay's namespace; sockets
  // and threads made there stay in it.
  template <class Work> void inAgentNs(Work&& work) const { inNs(agent_fd_, work); }
  template <class Work> void inRelayNs(Work&& work) const { inNs(relay_fd_, work); }

private:
  static bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }
  template <class Work> static void inNs(int fd, Work& work) {
    std::thread([&] {
      ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
      work();
    }).join();
  }

  std::string agent_ns_;
  std::string relay_ns_;
  std::string relay_link_;
  std::string error_;
  int agent_fd_ = -1;
  int relay_fd_ = -1;
};

TEST_F(LinkFaults, SilentDeadRelayIsFoundByKeepAliveAndTheLinkReconnects) {
  VethPair net;
  if (!net.error().empty()) {
    GTEST_SKIP() << "no network namespaces here (" << net.error() << "; needs root and iproute2)";
  }
  // The agent's printer lives beside it, in its namespace.
  std::unique_ptr<TestPrinter> local_printer;
  net.inAgentNs([&] { local_printer = std::make_unique<TestPrinter>(); });
  ASSERT_TRUE(local_printer->ok());
  std::unique_ptr<TestRelay> relay;
  net.inRelayNs([&] {
    TestRelay::Options relay_options;
    relay_options.address = VethPair::kRelayAddress;
    relay = std::make_unique<TestRelay>(relay_options);
  });
  ASSERT_TRUE(relay->listening());

  LiveConfig live(relayConfig(VethPair::kRelayAddress, relay->port(), false));
  WSClient::Options link_options = options();
  link_options.ws_settings.keepalive_idle = 1s;
  link_options.ws_settings.keepalive_interval = 1s;
  link_options.ws_settings.keepalive_count = 2;
  // The relay's end comes back up during the wait, so the next attempt reaches it.
  between_attempts = [&] { EXPECT_TRUE(net.setRelayLink(true)); };
  // The link thread, and with it every socket of the link, lives in the agent's namespace.
  std::unique_ptr<WSClient> client;
  net.inAgentNs([&] { client = std::make_unique<WSClient>(live.snapshot(), link_options); });

  const std::string socket = local_printer->socket();
  const std::string sent = "Payload sent to network device: " + socket;
  OutputCapture capture;
  auto deliverHere = [&](RelaySession& session, int seed, std::size_t count) {
    const std::string data = jobBytes(5000, seed);
    ASSERT_TRUE(session.sendText(networkJob(socket, data)));
    ASSERT_TRUE(local_printer->waitForConnections(count));
    EXPECT_TRUE(local_printer->connections().back() == data);
    // The agent has seen the printer end the connection, after the printer had the bytes.
    ASSERT_TRUE(capture.waitForLogged(sent, count));
  };

  client->start(live);
  auto first = acceptAuthenticated(*relay);
  ASSERT_TRUE(first);
  deliverHere(*first, 4, 1);
  ASSERT_TRUE(net.setRelayLink(false));
  // The relay never learns of anything; the agent finds out through its probes alone.
  auto second = acceptAuthenticated(*relay);
  ASSERT_TRUE(second);
  EXPECT_EQ(client->snapshot().status(), "connected");
  deliverHere(*second, 5, 2);
  second->sendClose(1000);
  ASSERT_TRUE(client->waitForLoopEnd(10s));
  const CapturedOutput out = capture.finish();

  ASSERT_EQ(waits.size(), 1u) << testing::PrintToString(out.printed);
  const std::string sending = "Sending data to " + socket;
  EXPECT_THAT(out.printed,
              ElementsAreArray(Lines{kConnecting, kConnected, sending,
                                     "Connection closed. Status: StatusCode(-1)",
                                     formatReconnectDelay(waits[0]), kConnecting, kConnected,
                                     sending, "Connection closed. Status: StatusNormalClosure"}));
  EXPECT_THAT(out.logged,
              ElementsAreArray(Lines{
                  "Connected to server", sent, "Connection error. Status: StatusCode(-1).",
                  "Connected to server", sent, "Connection error. Status: StatusNormalClosure."}));
}

// Jobs that the relay wrote before our close reached it arrive after we sent it: each one reaches
// the printer before a Disconnect (stop) or the interrupt's close (closeConnection) returns, and
// the close still ends as it always did. Each job is held 100 ms past its delivery, so that a
// close that returned early would miss them.
TEST_F(LinkFaults, JobsThatCrossTheAgentsCloseReachThePrinterBeforeTheCloseReturns) {
  struct Case {
    const char* name;
    void (WSClient::*close)();
  };
  const Case cases[] = {{"Disconnect", &WSClient::stop}, {"interrupt", &WSClient::closeConnection}};
  static constexpr auto kHold = 100ms;
  ASSERT_TRUE(printer.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRelay relay;
    LiveConfig live(relayConfig("127.0.0.1", relay.port(), false));
    WSClient::Options link_options = options();
    link_options.ws_settings.close_wait = 5s;
    // The real dispatch and delivery, on the link thread, with printers of the test's own: the
    // job's end is told kHold after the printer has it.
    boost::asio::io_context* link_io = nullptr;
    std::unique_ptr<Printers> printers; // made and ended on the link thread
    link_options.open = [&](boost::asio::io_context& io, const std::string& url,
                            const WsSettings& settings, WsOpenHandler handler) {
      link_io = &io;
      return openWsSession(io, url, kSubprotocol, settings, std::move(handler));
    };
    link_options.on_message = [&](std::string_view message, std::function<void()> done) {
      if (!printers) {
        printers = std::make_unique<Printers>(*link_io);
      }
      handleMessage(message, *printers, [&link_io, done = std::move(done)]() mutable {
        auto hold = std::make_shared<boost::asio::steady_timer>(*link_io, kHold);
        hold->async_wait(
            [hold, done = std::move(done)](const boost::system::error_code&) { done(); });
      });
    };
    WSClient client(live.snapshot(), link_options);
    // The printers end on the link thread, before the client does.
    struct EndPrinters {
      boost::asio::io_context*& io;
      std::unique_ptr<Printers>& printers;
      ~EndPrinters() {
        if (io != nullptr) {
          std::promise<void> ended;
          boost::asio::post(*io, [&] {
            printers.reset();
            ended.set_value();
          });
          ended.get_future().wait_for(10s);
        }
      }
    } end_printers{link_io, printers};
    OutputCapture capture;
    client.start(live);
    auto session = acceptAuthenticated(relay);
    ASSERT_TRUE(session);
    const std::size_t before = delivered;
    deliver(*session, 1, capture);

    const auto started = std::chrono::steady_clock::now();
    auto closing = std::async(std::launch::async, [&] { (client.*c.close)(); });
    const auto close = session->readFrame();
    ASSERT_TRUE(close && close->opcode == kOpClose && close->payload == "\x03\xE8");
    std::vector<std::string> jobs;
    for (int seed = 2; seed <= 6; ++seed) {
      jobs.push_back(jobBytes(2000 + static_cast<std::size_t>(seed), seed));
      ASSERT_TRUE(session->sendText(networkJob(printer.socket(), jobs.back())));
    }
    session->sendClose(1000);
    const bool returned =
        closing.wait_for(link_options.ws_settings.close_wait + 2s) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - started;
    if (!returned) {
      session.reset(); // the relay's socket goes with a reset: the stuck close ends
    }
    const CapturedOutput out = capture.finish();
    ASSERT_TRUE(returned) << "the close waited past its limit";
    EXPECT_GE(took, 5 * kHold) << "the close returned before the jobs were done";

    const std::string sent = "Payload sent to network device: " + printer.socket();
    EXPECT_EQ(std::count(out.logged.begin(), out.logged.end(), sent), 1 + 5)
        << "every job printed before the close returned: " << testing::PrintToString(out.logged);
    ASSERT_TRUE(printer.waitForConnections(before + 1 + jobs.size()));
    const auto received = printer.connections();
    for (std::size_t k = 0; k < jobs.size(); ++k) {
      EXPECT_TRUE(received[before + 1 + k] == jobs[k]) << "job " << k + 2;
    }
    delivered = before + 1 + jobs.size();
    EXPECT_TRUE(session->waitForDisconnect());
    EXPECT_TRUE(client.waitForLoopEnd(5s));
  }
}

// A relay that stops reading while our send buffer is full and then closes: our echo cannot go
// out, and yet a Disconnect returns within the close wait.
TEST_F(LinkFaults, DisconnectReturnsInTimeWhenTheRelayStopsReadingWithOurSendBufferFull) {
  ASSERT_TRUE(printer.ok());
  TestRelay relay;
  LiveConfig live(relayConfig("127.0.0.1", relay.port(), false));
  WSClient::Options link_options = options();
  WSClient client(live.snapshot(), link_options);
  client.start(live);
  auto session = acceptAuthenticated(relay);
  ASSERT_TRUE(session);
  // More than the two sockets' buffers hold, and the relay reads nothing more.
  client.send(std::string(32 << 20, 'x'));
  // A job and the relay's close in one write: once the printer has the job, the link thread has
  // taken the close in too, so the Disconnect below meets the echo that cannot be written.
  const std::string job = networkJob(printer.socket(), jobBytes(3000, 7));
  ASSERT_LT(job.size(), 65536u);
  std::string frames = "\x81\x7E";
  frames += static_cast<char>(job.size() >> 8);
  frames += static_cast<char>(job.size() & 0xFF);
  frames += job;
  frames += "\x88\x02\x0F\xA0"; // close with 4000
  ASSERT_TRUE(session->sendRaw(frames));
  ASSERT_TRUE(printer.waitForConnections(delivered + 1));

  const auto started = std::chrono::steady_clock::now();
  auto stopping = std::async(std::launch::async, [&] { client.stop(); });
  const bool returned =
      stopping.wait_for(link_options.ws_settings.close_wait + 2s) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - started;
  if (!returned) {
    session.reset(); // the relay's socket goes with a reset: the stuck close ends
  }
  ASSERT_TRUE(returned) << "Disconnect waited past the close wait";
  EXPECT_LT(took, link_options.ws_settings.close_wait + 1s);
  EXPECT_EQ(client.snapshot().status(), "stopped");
}

} // namespace
