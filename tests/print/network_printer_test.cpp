// sendToNetworkPrinter against test printers on loopback: delivery, unreachable printers, and
// printers that stall or reset the connection. SIGPIPE keeps its default action here, so a
// write that raised it would end the test program.
#include "print/network_printer.hpp"
#include "support/full_listener.hpp"
#include "support/loop_thread.hpp"
#include "support/output_capture.hpp"
#include "support/test_printer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using Lines = std::vector<std::string>;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

NetworkDelivery sendToNetworkPrinter(const std::string& socket, std::string_view data,
                                     const NetworkPrinterLimits& limits = {}) {
  return runUntilResult<NetworkDelivery>([&](boost::asio::io_context& io, auto done) {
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
  // "Sent" waited for the printer's end, by which time it had every byte.
  ASSERT_EQ(printer.connections().size(), 1u);
  EXPECT_TRUE(printer.connections()[0] == data);
  EXPECT_EQ(printer.accepted(), 1u);
}

// A job is sent only once the printer has it: it ended the connection after the last byte, or,
// keeping the connection open past the confirm limit, acknowledged every byte. The kernel
// having taken our bytes is not enough.
TEST(NetworkPrinter, SentOnlyOnceThePrinterHasEveryByte) {
  using Behaviour = TestPrinter::Behaviour;
  using Outcome = NetworkDelivery::Outcome;
  struct Case {
    const char* name;
    Behaviour behaviour;
    std::size_t size;
    Outcome outcome;
    std::size_t printer_took; // bytes the printer read
    bool waits_for_the_confirm_limit;
  };
  const Case cases[] = {
      // Loses power after 1 000 bytes of a job that the kernel took whole.
      {"resets after part of the job", Behaviour::reset, 20480, Outcome::write_failed, 1000, false},
      // Takes everything into its kernel and never ends the connection.
      {"keeps the connection open", Behaviour::keep_open, 20480, Outcome::delivered, 20480, true},
      // Stops reading with its window closed, the job small enough to sit in our socket's buffer.
      {"stops reading", Behaviour::stall, 24000, Outcome::write_failed, 0, true},
  };
  const NetworkPrinterLimits limits{.connect = 10s, .write = 10s, .confirm = 400ms};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPrinter printer(0, c.behaviour);
    ASSERT_TRUE(printer.ok());
    const std::string data = binaryJob(c.size);
    OutputCapture capture;
    const auto started = Clock::now();
    const NetworkDelivery delivery = sendToNetworkPrinter(printer.socket(), data, limits);
    const auto took = Clock::now() - started;
    const CapturedOutput out = capture.finish();
    EXPECT_EQ(delivery.outcome, c.outcome) << delivery.error;
    if (c.outcome == Outcome::delivered) {
      EXPECT_EQ(out.printed, Lines{});
      EXPECT_EQ(out.logged, Lines{"Payload sent to network device: " + printer.socket()});
    } else {
      EXPECT_EQ(out.printed, Lines{"Error: network communication error"});
      EXPECT_EQ(out.logged, Lines{"Error: network communication error"});
    }
    if (c.waits_for_the_confirm_limit) {
      EXPECT_GE(took, 350ms);
      EXPECT_LT(took, 5s) << "the confirm limit holds";
    } else {
      EXPECT_LT(took, 5s);
    }
    if (c.printer_took > 0) {
      ASSERT_TRUE(printer.waitForConnections(1));
      EXPECT_TRUE(printer.connections()[0] == data.substr(0, c.printer_took));
    }
    EXPECT_EQ(printer.accepted(), 1u);
  }
}

// What the printer says back while it reads is read and thrown away: a printer that answers
// every job with a status page's worth of bytes, then ends the connection, has the job.
TEST(NetworkPrinter, BytesThePrinterSendsBackAreReadAndIgnored) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string socket = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  const std::string data = binaryJob(20000);
  std::string received;
  std::thread chatty([&] {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    const std::string answer(1 << 20, '@'); // far more than the read-back buffer
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    char chunk[4096];
    for (ssize_t got; (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) {
      received.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
  });
  OutputCapture capture;
  const NetworkDelivery delivery = sendToNetworkPrinter(socket, data);
  const CapturedOutput out = capture.finish();
  chatty.join();
  ::close(listener);
  EXPECT_EQ(delivery.outcome, NetworkDelivery::Outcome::delivered) << delivery.error;
  EXPECT_EQ(out.logged, Lines{"Payload sent to network device: " + socket});
  EXPECT_TRUE(received == data);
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
