// Print delivery under faults: each failure is reported with its exact texts, and once the
// fault is gone the next job reaches the printer whole. Local jobs go through the real CUPS
// queue whose device is the test printer on the fixed port; one case stops the scheduler and
// starts it again.
#include "print/network_printer.hpp"
#include "support/cups_scheduler.hpp"
#include "support/handle_message.hpp"
#include "support/loop_thread.hpp"
#include "support/output_capture.hpp"
#include "support/test_printer.hpp"
#include "support/test_relay.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

namespace {

using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

const std::string kQueue = OSTREVAN_TEST_CUPS_QUEUE;

std::string jobBytes(std::size_t size, int seed) {
  std::string data(size, '\0');
  for (std::size_t k = 0; k < size; ++k) {
    data[k] = static_cast<char>((k * 13 + static_cast<std::size_t>(seed) + k / 253) & 0xFF);
  }
  return data;
}

std::string localJob(const std::string& queue, std::string_view data) {
  return R"({"Head":{"status":1},"Body":{"name":")" + queue + R"(","payload":")" +
         encodeBase64ForTest(data) + R"("}})";
}

NetworkDelivery send(const std::string& socket, std::string_view data,
                     const NetworkPrinterLimits& limits) {
  return runUntilResult<NetworkDelivery>([&](boost::asio::io_context& io, auto done) {
    sendToNetworkPrinter(io, socket, data, limits, done);
  });
}

class PrintFaults : public testing::Test {
protected:
  void SetUp() override {
    // A job left over from another test would reach this test's printer.
    ASSERT_EQ(std::system(("cancel -a " + kQueue + " >/dev/null 2>&1; cupsenable " + kQueue +
                           " >/dev/null 2>&1")
                              .c_str()),
              0);
  }
};

// The spooler's own failures (lpr missing, an unknown queue) are tables of the local printer and
// dispatch tests; here the scheduler goes away (the job's first try fails, and it is kept: see
// local_kept_test.cpp for its retries) and comes back, and the next job prints whole.
TEST_F(PrintFaults, StoppedSchedulerFailsTheFirstTryAndTheNextJobPrints) {
  const std::string failed = "Error: local device communication error - [" + kQueue + "]";
  TestPrinter printer(OSTREVAN_TEST_CUPS_PORT);
  ASSERT_TRUE(printer.ok());
  {
    SchedulerStopped stopped;
    ASSERT_TRUE(stopped.stopped()) << stopped.problem();
    OutputCapture capture;
    handleMessageToEnd(localJob(kQueue, jobBytes(100, 1)));
    const CapturedOutput out = capture.finish();
    const std::string kept = "Printer " + kQueue + " not reachable, job kept for retry (1 waiting)";
    EXPECT_EQ(out.printed,
              (Lines{"LINUX USB PRINT!", "Error getting command output.", failed, kept}));
    EXPECT_EQ(out.logged, (Lines{failed, kept}));
    ASSERT_TRUE(stopped.start()) << "the scheduler must be back for later tests";
  }

  const std::string data = jobBytes(20000, 2);
  OutputCapture capture;
  handleMessageToEnd(localJob(kQueue, data));
  const CapturedOutput out = capture.finish();
  EXPECT_EQ(out.printed, Lines{"LINUX USB PRINT!"});
  EXPECT_EQ(out.logged, Lines{"Local print ok"});
  // Only the job after the fault reached the printer: the kept one ended with its agent.
  ASSERT_TRUE(printer.waitForConnections(1, 60s));
  EXPECT_TRUE(printer.connections().back() == data) << "the next job arrived changed";
  EXPECT_TRUE(schedulerRunning());
}

// A printer that stalls past the write limit or resets the connection mid-write: the job fails
// with its texts, and the next job, to a printer that works, is delivered whole. SIGPIPE keeps
// its default action here, so a write that raised it would end the test program.
TEST_F(PrintFaults, NetworkWriteFailuresAndTheNextJob) {
  // Far more than loopback's socket buffers hold, so the write is still going when the printer
  // stalls or resets.
  const std::string big = jobBytes(64 << 20, 1);
  TestPrinter good;
  ASSERT_TRUE(good.ok());
  std::size_t delivered = 0;
  for (const auto behaviour : {TestPrinter::Behaviour::stall, TestPrinter::Behaviour::reset}) {
    SCOPED_TRACE(behaviour == TestPrinter::Behaviour::stall ? "stall" : "reset");
    TestPrinter bad(0, behaviour);
    ASSERT_TRUE(bad.ok());
    {
      OutputCapture capture;
      const auto started = std::chrono::steady_clock::now();
      send(bad.socket(), big, {.connect = 10s, .write = 500ms});
      const auto took = std::chrono::steady_clock::now() - started;
      const CapturedOutput out = capture.finish();
      EXPECT_EQ(out.printed, Lines{"Error: network communication error"});
      EXPECT_EQ(out.logged, Lines{"Error: network communication error"});
      EXPECT_LT(took, 10s) << "the write limit holds";
      if (behaviour == TestPrinter::Behaviour::stall) {
        EXPECT_GE(took, 450ms);
      }
    }
    const std::string data = jobBytes(24000, 2);
    OutputCapture capture;
    send(good.socket(), data, {});
    const CapturedOutput out = capture.finish();
    EXPECT_EQ(out.printed, Lines{});
    EXPECT_EQ(out.logged, Lines{"Payload sent to network device: " + good.socket()});
    ASSERT_TRUE(good.waitForConnections(++delivered));
    EXPECT_TRUE(good.connections().back() == data);
  }
}

} // namespace
