// sendToNetworkPrinter against test printers on loopback: delivery, unreachable printers, and
// printers that stall or reset the connection. SIGPIPE keeps its default action here, so a
// write that raised it would end the test program.
#include "print/network_printer.hpp"
#include "support/loop_thread.hpp"
#include "support/output_capture.hpp"
#include "support/test_printer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Lines = std::vector<std::string>;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

NetworkDelivery sendToNetworkPrinter(const std::string& socket, std::string_view data,
                                     const NetworkPrinterLimits& limits = {}) {
  return runToEnd<NetworkDelivery>([&](boost::asio::io_context& io, auto done) {
    ::sendToNetworkPrinter(io, socket, data, limits, done);
  });
}

std::string binaryJob(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    data[i] = static_cast<char>((i * 131 + i / 256) & 0xFF);
  }
  return data;
}

TEST(NetworkPrinter, DeliversEveryByteOnOneConnection) {
  TestPrinter printer;
  ASSERT_TRUE(printer.ok());
  const std::string data = binaryJob(1 << 20);
  OutputCapture capture;
  sendToNetworkPrinter(printer.socket(), data);
  const CapturedOutput out = capture.finish();
  EXPECT_EQ(out.printed, Lines{});
  EXPECT_EQ(out.logged, Lines{"Payload sent to network device: " + printer.socket()});
  // The printer sees the end of the connection only once the agent has closed it.
  ASSERT_TRUE(printer.waitForConnections(1));
  ASSERT_EQ(printer.connections().size(), 1u);
  EXPECT_TRUE(printer.connections()[0] == data);
  EXPECT_EQ(printer.accepted(), 1u);
}

TEST(NetworkPrinter, HostNamesAndBracketedAddresses) {
  TestPrinter printer;
  ASSERT_TRUE(printer.ok());
  const std::string port = std::to_string(printer.port());
  for (const std::string& socket : {"localhost:" + port, "[127.0.0.1]:" + port}) {
    OutputCapture capture;
    sendToNetworkPrinter(socket, "x");
    EXPECT_EQ(capture.finish().logged, Lines{"Payload sent to network device: " + socket});
  }
  ASSERT_TRUE(printer.waitForConnections(2));
  EXPECT_EQ(printer.connections(), (Lines{"x", "x"}));
}

TEST(NetworkPrinter, UnreachableSockets) {
  using Outcome = NetworkDelivery::Outcome;
  const std::pair<std::string, Outcome> cases[] = {
      {"127.0.0.1:1", Outcome::unreachable},               // refused
      {"no-such-host.invalid:9100", Outcome::unreachable}, // a name that does not resolve
      {"192.0.2.20", Outcome::bad_address},                // no port
      {"127.0.0.1:", Outcome::bad_address},                // empty port
      {"::1:1", Outcome::bad_address},                     // IPv6 without brackets
      {"", Outcome::bad_address},
  };
  for (const auto& [socket, outcome] : cases) {
    OutputCapture capture;
    const NetworkDelivery delivery = sendToNetworkPrinter(socket, "data");
    const CapturedOutput out = capture.finish();
    EXPECT_EQ(delivery.outcome, outcome) << socket;
    EXPECT_EQ(out.printed, Lines{"Error: network printer not found " + socket});
    EXPECT_EQ(out.logged, Lines{"Error: network printer not found -> " + socket});
  }
}

// A listener that never accepts and whose queue is full: Linux then drops further SYNs, so a
// connect neither succeeds nor fails.
class FullListener {
public:
  FullListener() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listen_fd_, 0);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    for (int i = 0; i < 3; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      fillers_.push_back(fd);
    }
  }
  ~FullListener() {
    for (int fd : fillers_) {
      ::close(fd);
    }
    ::close(listen_fd_);
  }
  std::string socket() const { return "127.0.0.1:" + std::to_string(port_); }

private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

TEST(NetworkPrinter, ConnectThatNeverCompletesRunsOutOfTime) {
  FullListener listener;
  OutputCapture capture;
  const auto started = Clock::now();
  const NetworkDelivery delivery =
      sendToNetworkPrinter(listener.socket(), "data", {.connect = 300ms, .write = 60s});
  const auto took = Clock::now() - started;
  const CapturedOutput out = capture.finish();
  EXPECT_EQ(delivery.outcome, NetworkDelivery::Outcome::unreachable);
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s) << "the connect limit holds";
  EXPECT_EQ(out.printed, Lines{"Error: network printer not found " + listener.socket()});
  EXPECT_EQ(out.logged, Lines{"Error: network printer not found -> " + listener.socket()});
}

TEST(NetworkPrinter, BrokenWrites) {
  // Far more than loopback's socket buffers hold, so the write is still going when the printer
  // stalls or resets.
  const std::string data = binaryJob(64 << 20);
  for (const auto behaviour : {TestPrinter::Behaviour::stall, TestPrinter::Behaviour::reset}) {
    SCOPED_TRACE(behaviour == TestPrinter::Behaviour::stall ? "stall" : "reset");
    TestPrinter printer(0, behaviour);
    ASSERT_TRUE(printer.ok());
    OutputCapture capture;
    const auto started = Clock::now();
    const NetworkDelivery delivery =
        sendToNetworkPrinter(printer.socket(), data, {.connect = 10s, .write = 500ms});
    const auto took = Clock::now() - started;
    const CapturedOutput out = capture.finish();
    EXPECT_EQ(delivery.outcome, NetworkDelivery::Outcome::write_failed);
    EXPECT_EQ(out.printed, Lines{"Error: network communication error"});
    EXPECT_EQ(out.logged, Lines{"Error: network communication error"});
    EXPECT_EQ(printer.accepted(), 1u);
    if (behaviour == TestPrinter::Behaviour::stall) {
      EXPECT_GE(took, 450ms);
      EXPECT_LT(took, 5s) << "the write limit holds";
    }
  }
}

} // namespace
