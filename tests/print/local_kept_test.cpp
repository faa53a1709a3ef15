// Local jobs while the print scheduler is down: kept, retried in order, printed exactly once on
// the queue's device when the scheduler is back, and kept across a restart of the agent. The
// real scheduler is stopped and started again; its queue's device is the test printer.
#include "print/printers.hpp"
#include "shell/temp_dir.hpp"
#include "support/cups_scheduler.hpp"
#include "support/output_capture.hpp"
#include "support/test_printer.hpp"

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const std::string kQueue = OSTREVAN_TEST_CUPS_QUEUE;
const std::string kFailed = "Error: local device communication error - [" + kQueue + "]";
const std::string kDelivered = "Kept job delivered to " + kQueue;

std::string kept(int waiting) {
  return "Printer " + kQueue + " not reachable, job kept for retry (" + std::to_string(waiting) +
         " waiting)";
}

std::string jobBytes(std::size_t size, int seed) {
  std::string data(size, '\0');
  for (std::size_t k = 0; k < size; ++k) {
    data[k] = static_cast<char>((k * 31 + static_cast<std::size_t>(seed) * 7 + k / 251) & 0xFF);
  }
  return data;
}

class LocalKeptJobs : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(dir.empty());
    ASSERT_TRUE(waitForScheduler(true, 10s)) << "the scheduler is not running";
    // A job left over from another test would reach this test's printer.
    ASSERT_EQ(std::system(("cancel -a " + kQueue + " >/dev/null 2>&1; cupsenable " + kQueue +
                           " >/dev/null 2>&1")
                              .c_str()),
              0);
  }

  Printers::Settings settings() const {
    Printers::Settings result;
    result.kept.retry_delay = [](int) { return 200ms; };
    return result;
  }

  bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
      if (Clock::now() > deadline) {
        return false;
      }
      io.run_for(10ms);
      io.restart();
    }
    return true;
  }

  // Hands one local job over and runs the loop until the link could read on.
  void send(Printers& printers, std::string data) {
    bool done = false;
    printers.localJob(kQueue, std::move(data), [&done] { done = true; });
    ASSERT_TRUE(runUntil([&] { return done; }, 10s));
  }

  Lines spoolFiles() const {
    Lines names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(spool(), ec)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string fileText(const std::string& name) const {
    std::ifstream file(spool() + "/" + name, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  std::string spool() const { return dir + "/spool"; }

  boost::asio::io_context io;
  TempDir scratch;
  std::string dir = scratch.path();
};

// Two jobs while the scheduler is down, a third once it is back: all three arrive whole, once,
// in their order, and the kept ones leave no file behind.
TEST_F(LocalKeptJobs, JobsWhileTheSchedulerIsDownArriveInOrderOnceItIsBack) {
  TestPrinter printer(OSTREVAN_TEST_CUPS_PORT);
  ASSERT_TRUE(printer.ok());
  Printers printers(io, settings());
  printers.keepJobsIn(spool());
  {
    SchedulerStopped scheduler;
    ASSERT_TRUE(scheduler.stopped()) << scheduler.problem();
    OutputCapture capture;
    send(printers, jobBytes(9000, 1));
    send(printers, jobBytes(9000, 2));
    ASSERT_TRUE(printers.finishSpoolWrites(5s));
    runUntil([] { return false; }, 700ms); // a few retries, which fail and say nothing
    const CapturedOutput out = capture.finish();
    EXPECT_EQ(out.printed, (Lines{"LINUX USB PRINT!", "Error getting command output.", kFailed,
                                  kept(1), "LINUX USB PRINT!", kept(2)}));
    EXPECT_EQ(out.logged, (Lines{kFailed, kept(1), kept(2)}));
    const Lines files = spoolFiles();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_NE(fileText(files[0]).find("\nkind local\ndestination " + std::to_string(kQueue.size()) +
                                      "\n" + kQueue + "\n"),
              std::string::npos);
    EXPECT_EQ(printer.accepted(), 0u);
    ASSERT_TRUE(scheduler.start());
  }
  OutputCapture capture;
  ASSERT_TRUE(runUntil([&] { return printer.connections().size() == 2; }, 60s));
  send(printers, "a later job\n");
  ASSERT_TRUE(printer.waitForConnections(3, 60s));
  runUntil([] { return false; }, 500ms); // and nothing more arrives
  const CapturedOutput out = capture.finish();
  ASSERT_EQ(printer.connections().size(), 3u);
  EXPECT_TRUE(printer.connections()[0] == jobBytes(9000, 1));
  EXPECT_TRUE(printer.connections()[1] == jobBytes(9000, 2));
  EXPECT_EQ(printer.connections()[2], "a later job\n");
  EXPECT_EQ(out.printed, (Lines{kDelivered, kDelivered, "LINUX USB PRINT!"}));
  EXPECT_EQ(out.logged, (Lines{"Local print ok", "Local print ok", "Local print ok"}));
  ASSERT_TRUE(printers.finishSpoolWrites(5s));
  EXPECT_EQ(spoolFiles(), Lines{});
}

// The agent is stopped and started again while the scheduler is down: the job waits on disk and
// goes out once the scheduler is back.
TEST_F(LocalKeptJobs, ARestartOfTheAgentWhileTheSchedulerIsDownKeepsTheJob) {
  TestPrinter printer(OSTREVAN_TEST_CUPS_PORT);
  ASSERT_TRUE(printer.ok());
  SchedulerStopped scheduler;
  ASSERT_TRUE(scheduler.stopped()) << scheduler.problem();
  {
    Printers before(io, settings());
    before.keepJobsIn(spool());
    OutputCapture capture;
    send(before, jobBytes(5000, 3));
    capture.finish();
  } // the agent stops; its pending file is written on the way out
  ASSERT_EQ(spoolFiles().size(), 1u);
  Printers after(io, settings());
  OutputCapture capture;
  after.keepJobsIn(spool());
  runUntil([] { return false; }, 500ms); // still down: retries say nothing
  ASSERT_TRUE(scheduler.start());
  ASSERT_TRUE(runUntil([&] { return printer.connections().size() == 1; }, 60s));
  const CapturedOutput out = capture.finish();
  EXPECT_TRUE(printer.connections()[0] == jobBytes(5000, 3));
  EXPECT_EQ(out.printed, (Lines{"Kept jobs loaded for retry: 1", kDelivered}));
  EXPECT_EQ(out.logged, (Lines{"Kept jobs loaded for retry: 1", "Local print ok"}));
  ASSERT_TRUE(after.finishSpoolWrites(5s));
  EXPECT_EQ(spoolFiles(), Lines{});
}

// While the scheduler answers, a failed job is not kept: the queue may not exist, and no retry
// would change that.
TEST_F(LocalKeptJobs, FailuresWhileTheSchedulerAnswersAreNotKept) {
  Printers printers(io, settings());
  printers.keepJobsIn(spool());
  OutputCapture capture;
  bool done = false;
  printers.localJob("no-such-queue", "x", [&done] { done = true; });
  ASSERT_TRUE(runUntil([&] { return done; }, 10s));
  const CapturedOutput out = capture.finish();
  const std::string failed = "Error: local device communication error - [no-such-queue]";
  EXPECT_EQ(out.printed, (Lines{"LINUX USB PRINT!", "Error getting command output.", failed}));
  EXPECT_EQ(out.logged, Lines{failed});
  ASSERT_TRUE(printers.finishSpoolWrites(5s));
  EXPECT_EQ(spoolFiles(), Lines{});
}

} // namespace
