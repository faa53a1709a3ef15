// Console lines: one whole line per call, and a batch that gathers a thread's lines and writes
// them, in order, when it ends.
#include "shell/console.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace {

TEST(Console, ABatchWritesItsThreadsLinesInOrderWhenItEnds) {
  testing::internal::CaptureStdout();
  {
    ConsoleBatch batch;
    printLine("Sending data to 10.0.0.5:9100");
    {
      ConsoleBatch inner; // only the outermost batch writes
      printLine("Error: network printer not found 10.0.0.5:9100");
    }
    std::thread([] { printLine("Configuration saved."); }).join();
    printLine("Printer 10.0.0.5:9100 not reachable, job kept for retry (1 waiting)");
  }
  printLine("after");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Configuration saved.\n"
            "Sending data to 10.0.0.5:9100\n"
            "Error: network printer not found 10.0.0.5:9100\n"
            "Printer 10.0.0.5:9100 not reachable, job kept for retry (1 waiting)\n"
            "after\n");
}

} // namespace
