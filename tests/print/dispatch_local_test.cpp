// handleMessage with local print jobs, through the CUPS queue whose device is the test printer
// on the fixed port.
#include "link/dispatch.hpp"
#include "support/output_capture.hpp"
#include "support/test_printer.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

namespace {

using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

const std::string kQueue = OSTREVAN_TEST_CUPS_QUEUE;

std::string localJob(const std::string& queue, const std::string& payload) {
  return R"({"Head":{"status":1},"Body":{"name":")" + queue + R"(","payload":")" + payload +
         R"("}})";
}

class DispatchLocal : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(std::system(("cancel -a " + kQueue + " >/dev/null 2>&1; cupsenable " + kQueue +
                           " >/dev/null 2>&1")
                              .c_str()),
              0);
  }
};

TEST_F(DispatchLocal, AcceptedJobIsLogged) {
  TestPrinter printer(OSTREVAN_TEST_CUPS_PORT);
  ASSERT_TRUE(printer.ok());
  OutputCapture capture;
  handleMessage(localJob(kQueue, "AP8KDWhp\\r\\nAA=="));
  const CapturedOutput out = capture.finish();
  EXPECT_EQ(out.printed, Lines{"LINUX USB PRINT!"});
  EXPECT_EQ(out.logged, Lines{"Local print ok"});
  ASSERT_TRUE(printer.waitForConnections(1, 60s));
  EXPECT_EQ(printer.connections(), Lines{std::string("\x00\xff\n\rhi\x00", 7)});
}

TEST_F(DispatchLocal, FailedJobs) {
  const std::string failure_line = "Error: local device communication error - [";
  // An empty payload is an empty job, which CUPS refuses.
  {
    OutputCapture capture;
    handleMessage(localJob(kQueue, ""));
    const CapturedOutput out = capture.finish();
    EXPECT_EQ(out.printed, (Lines{"LINUX USB PRINT!", "Error getting command output.",
                                  failure_line + kQueue + "]"}));
    EXPECT_EQ(out.logged, Lines{failure_line + kQueue + "]"});
  }
  {
    OutputCapture capture;
    handleMessage(localJob("no such queue", "aGk="));
    const CapturedOutput out = capture.finish();
    EXPECT_EQ(out.printed, (Lines{"LINUX USB PRINT!", "Error getting command output.",
                                  failure_line + "no such queue]"}));
    EXPECT_EQ(out.logged, Lines{failure_line + "no such queue]"});
  }
}

TEST_F(DispatchLocal, MissingLprLeavesTwoLogLines) {
  const char* old = std::getenv("PATH");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("PATH", "/nonexistent-ostrevan-dir", 1);
  OutputCapture capture;
  handleMessage(localJob(kQueue, "aGk="));
  const CapturedOutput out = capture.finish();
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(out.printed, (Lines{"LINUX USB PRINT!", "Error type lpr", "exit status 127",
                                "Error: local device communication error - [" + kQueue + "]"}));
  EXPECT_EQ(out.logged, (Lines{"Error: lpr command not found. Is CUPS installed?",
                               "Error: local device communication error - [" + kQueue + "]"}));
}

} // namespace
