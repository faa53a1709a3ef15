// handleMessage with local print jobs, through the CUPS queue whose device is the test printer
// on the fixed port.
#include "support/handle_message.hpp"
#include "support/output_capture.hpp"
#include "support/test_printer.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

namespace {

using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

const std::string kQueue = OSTREVAN_TEST_CUPS_QUEUE;

// Both parts go into the JSON text unescaped, so callers must pass them already escaped.
std::string localJob(const std::string& queue, const std::string& payload) {
  return R"({"Head":{"status":1},"Body":{"name":")" + queue + R"(","payload":")" + payload +
         R"("}})";
}

class DispatchLocal : public testing::Test {
protected:
  void SetUp() override {
    // The shell's status is that of its last command, so a failing cancel is let pass but
    // cupsenable must succeed. Old jobs could reach this test's printer, and a queue left stopped
    // would hold the new job back.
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
  // The \\r\\n reaches the JSON as escapes and becomes a real line break inside the base64 text,
  // which decoding has to skip.
  handleMessageToEnd(localJob(kQueue, "AP8KDWhp\\r\\nAA=="));
  const CapturedOutput out = capture.finish();
  EXPECT_EQ(out.printed, Lines{"LINUX USB PRINT!"});
  EXPECT_EQ(out.logged, Lines{"Local print ok"});
  // The log line tells only that the job was accepted; CUPS sends it to the device on its own
  // time, hence the wait before the bytes are compared.
  ASSERT_TRUE(printer.waitForConnections(1, 60s));
  // The length is given because the data starts with a zero byte, where a plain C string would
  // end.
  EXPECT_EQ(printer.connections(), Lines{std::string("\x00\xff\n\rhi\x00", 7)});
}

TEST_F(DispatchLocal, FailedJobsAddTheirQueueLine) {
  const std::string failed = "Error: local device communication error - [";
  struct Case {
    const char* name;
    std::string queue;
    std::string payload;
    bool no_lpr;
    Lines printed;
    Lines logged;
  };
  const Case cases[] = {
      // An empty payload is an empty job, which CUPS refuses.
      {"empty job", kQueue, "", false,
       Lines{"LINUX USB PRINT!", "Error getting command output.", failed + kQueue + "]"},
       Lines{failed + kQueue + "]"}},
      {"unknown queue", "no such queue", "aGk=", false,
       Lines{"LINUX USB PRINT!", "Error getting command output.", failed + "no such queue]"},
       Lines{failed + "no such queue]"}},
      {"lpr missing leaves two log lines", kQueue, "aGk=", true,
       Lines{"LINUX USB PRINT!", "Error type lpr", "exit status 127", failed + kQueue + "]"},
       Lines{"Error: lpr command not found. Is CUPS installed?", failed + kQueue + "]"}},
  };
  const char* old_path = std::getenv("PATH");
  // Copied at once, since a later setenv() may invalidate what getenv() returned.
  const std::string saved_path = old_path != nullptr ? old_path : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With no directory to find lpr in, the shell ends with 127, its status for a command not
    // found.
    if (c.no_lpr) {
      ::setenv("PATH", "/nonexistent-ostrevan-dir", 1);
    }
    OutputCapture capture;
    handleMessageToEnd(localJob(c.queue, c.payload));
    const CapturedOutput out = capture.finish();
    ::setenv("PATH", saved_path.c_str(), 1);
    EXPECT_EQ(out.printed, c.printed);
    EXPECT_EQ(out.logged, c.logged);
  }
}

} // namespace
