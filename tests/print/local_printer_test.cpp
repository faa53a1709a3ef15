// localPrint through the real CUPS queue set up by cups-setup.sh, whose device is a test printer
// on the fixed port. SIGPIPE keeps its default action: lpr ending before it has read the whole
// job must not end the agent.
#include "print/local_printer.hpp"
#include "support/loop_thread.hpp"
#include "support/output_capture.hpp"
#include "support/test_printer.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <sys/wait.h>

namespace {

using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

constexpr const char* kQueue = OSTREVAN_TEST_CUPS_QUEUE;

LocalPrintResult localPrint(const std::string& printer, std::string_view data,
                            const LocalPrinterLimits& limits = {}) {
  return runToEnd<LocalPrintResult>([&](boost::asio::io_context& io, auto done) {
    ::localPrint(io, printer, data, limits, done);
  });
}

std::string binaryJob(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    data[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  }
  return data;
}

class LocalPrinter : public testing::Test {
protected:
  void SetUp() override {
    // A job left over from another test would reach this test's printer.
    ASSERT_EQ(std::system(("cancel -a " + std::string(kQueue) + " >/dev/null 2>&1; cupsenable " +
                           kQueue + " >/dev/null 2>&1")
                              .c_str()),
              0);
  }
};

TEST_F(LocalPrinter, JobReachesThePrinterUnchanged) {
  const std::string jobs[] = {"hello\n", binaryJob(48 * 1024)};
  TestPrinter printer(OSTREVAN_TEST_CUPS_PORT);
  ASSERT_TRUE(printer.ok());
  std::size_t count = 0;
  for (const std::string& data : jobs) {
    OutputCapture capture;
    const LocalPrintResult result = localPrint(kQueue, data);
    const CapturedOutput out = capture.finish();
    EXPECT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(out.printed, Lines{"LINUX USB PRINT!"});
    EXPECT_EQ(out.logged, Lines{});
    ASSERT_TRUE(printer.waitForConnections(++count, 60s));
    EXPECT_TRUE(printer.connections().back() == data) << printer.connections().back().size();
  }
}

// Sets PATH to an empty directory for its lifetime.
class EmptySearchPath {
public:
  EmptySearchPath() {
    const char* old = std::getenv("PATH");
    saved_ = old != nullptr ? old : "";
    dir_ = std::filesystem::temp_directory_path() / "ostrevan-empty-path";
    std::filesystem::create_directories(dir_);
    ::setenv("PATH", dir_.c_str(), 1);
  }
  ~EmptySearchPath() {
    ::setenv("PATH", saved_.c_str(), 1);
    std::filesystem::remove(dir_);
  }
  EmptySearchPath(const EmptySearchPath&) = delete;
  EmptySearchPath& operator=(const EmptySearchPath&) = delete;

private:
  std::string saved_;
  std::filesystem::path dir_;
};

TEST_F(LocalPrinter, RefusedJobs) {
  const std::filesystem::path marker =
      std::filesystem::temp_directory_path() / "ostrevan-queue-name-ran";
  std::filesystem::remove(marker);
  const Lines refused{"LINUX USB PRINT!", "Error getting command output."};
  struct Case {
    const char* name;
    std::string queue;
    std::string data;
    bool empty_path;
    std::string error;
    Lines printed;
    Lines logged;
  };
  const Case cases[] = {
      {"CUPS refuses an empty job", kQueue, "", false, "exit status 1", refused, {}},
      {"unknown queue", "no-such-queue", "x", false, "exit status 1", refused, {}},
      // no shell: the name reaches lpr as one argument and runs nothing
      {"shell characters", "x; touch " + marker.string(), "x", false, "exit status 1", refused, {}},
      {"command substitution",
       "$(touch " + marker.string() + ")",
       "x",
       false,
       "exit status 1",
       refused,
       {}},
      // env finds no bash on the empty path and ends with 127
      {"lpr not on the search path", kQueue, "x", true, "exit status 127",
       Lines{"LINUX USB PRINT!", "Error type lpr", "exit status 127"},
       Lines{"Error: lpr command not found. Is CUPS installed?"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<EmptySearchPath> empty_path;
    if (c.empty_path) {
      empty_path.emplace();
    }
    OutputCapture capture;
    const LocalPrintResult result = localPrint(c.queue, c.data);
    const CapturedOutput out = capture.finish();
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(out.printed, c.printed);
    EXPECT_EQ(out.logged, c.logged);
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(LocalPrinter, LprPastItsTimeLimitIsKilled) {
  // lpr cannot read 64 MB in a millisecond: it is killed, the feeding fails, and the call
  // still returns.
  const std::string data = binaryJob(64 << 20);
  OutputCapture capture;
  const auto started = std::chrono::steady_clock::now();
  const LocalPrintResult result = localPrint(kQueue, data, {.lpr_run = 1ms});
  const auto took = std::chrono::steady_clock::now() - started;
  const CapturedOutput out = capture.finish();
  EXPECT_EQ(result.error, "lpr did not finish in time");
  EXPECT_EQ(out.printed, (Lines{"LINUX USB PRINT!", "Error getting command output."}));
  EXPECT_LT(took, 10s);
  // The killed lpr was reaped (through its pidfd, from the loop) before the job was failed.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "a child of the job is left unreaped";
}

} // namespace
