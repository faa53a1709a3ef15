// The kept-job folder on its own: arrival times far past 2038 survive the trip through a file (a
// 32-bit time_t would wrap them), a folder that cannot be listed is said to be so, never taken
// for an empty one, and what a crash left half written is cleared away.
#include "print/job_spool.hpp"
#include "print/kept_jobs.hpp"
#include "print/printers.hpp"
#include "shell/temp_dir.hpp"
#include "support/child_run.hpp"
#include "support/output_capture.hpp"
#include "support/test_relay.hpp"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;
using SystemTime = std::chrono::system_clock::time_point;

class JobSpoolTest : public testing::Test {
protected:
  TempDir scratch;
  std::string dir = scratch.path();
};

TEST_F(JobSpoolTest, ArrivalTimesPast2038ComeBackToTheMillisecond) {
  ASSERT_FALSE(dir.empty());
  struct Case {
    const char* name;
    SystemTime arrived;
  };
  const SystemTime epoch{};
  const Case cases[] = {
      {"the last second a 32-bit time_t holds", epoch + 2147483647s},
      {"the first second past it", epoch + 2147483648s + 1ms},
      {"past an unsigned 32-bit time_t", epoch + 4294967296s + 999ms},
      {"the year 2200", epoch + 7258118400s + 123ms},
  };
  JobSpool spool(dir + "/spool");
  for (const Case& c : cases) {
    const Destination printer{Destination::Kind::network, "127.0.0.1:9100"};
    const std::string error =
        spool.write(spool.nextName(), KeptJobRecord{printer, c.arrived, c.name});
    ASSERT_TRUE(error.empty()) << error;
  }
  const JobSpool::Loaded loaded = JobSpool(dir + "/spool").load();
  EXPECT_TRUE(loaded.skipped.empty());
  ASSERT_EQ(loaded.jobs.size(), std::size(cases));
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    EXPECT_EQ(loaded.jobs[k].second.data, cases[k].name);
    EXPECT_TRUE(loaded.jobs[k].second.arrived == cases[k].arrived) << cases[k].name;
  }
}

// A spool path that is a file cannot be listed: the same report as a readdir that fails part way,
// which a 32-bit readdir does when it meets a 64-bit directory offset. The spool gives the
// failure as a value; the kept jobs say it once.
TEST_F(JobSpoolTest, FolderThatCannotBeListedIsSaidOnce) {
  ASSERT_FALSE(dir.empty());
  const std::string folder = dir + "/spool";
  writeFile(folder, "not a folder");
  const std::string error = "opendir " + folder + ": Not a directory";

  const JobSpool::Loaded loaded = JobSpool(folder).load();
  EXPECT_TRUE(loaded.jobs.empty());
  EXPECT_EQ(loaded.listing_error, error);

  boost::asio::io_context io;
  OutputCapture capture;
  {
    KeptJobs kept(io, NetworkPrinterLimits{}, LocalPrinterLimits{}, KeptJobs::Settings{});
    kept.useSpool(folder);
  }
  const CapturedOutput out = capture.finish();
  const std::string line = "Kept jobs stay in memory only: " + error;
  EXPECT_EQ(out.printed, Lines{line});
  EXPECT_EQ(out.logged, Lines{line});
}

// A folder that may be written but not read (mode 0333): its jobs cannot be seen, so none is
// written there either: the first new file would take the name of the old job and overwrite it.
// Said once; the jobs stay in memory. As root, permission bits stop nothing: the agent's part
// runs in a child as nobody.
TEST_F(JobSpoolTest, FolderThatCanBeWrittenButNotListedIsLeftAlone) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to run the agent's part as nobody in a folder it does not own";
  }
  ASSERT_FALSE(dir.empty());
  const std::string folder = dir + "/spool";
  const std::string old_file = folder + "/job-00000000000000000001.kept";
  const std::string old_text = encodeKeptJob(KeptJobRecord{
      Destination{Destination::Kind::network, "192.0.2.1:9100"}, SystemTime{} + 1000h, "old job"});
  fs::create_directories(folder);
  writeFile(old_file, old_text);
  ASSERT_EQ(::chmod(folder.c_str(), 0333), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0711), 0); // nobody may pass through to it
  const std::string socket = "127.0.0.1:" + std::to_string(unusedLoopbackPort());

  const ChildRun child = runInChild([&] {
    if (!becomeNobody()) {
      return false;
    }
    boost::asio::io_context io;
    Printers printers(io);
    printers.keepJobsIn(folder);
    bool done = false;
    printers.networkJob(socket, "new job", [&done] { done = true; });
    while (!done && io.run_one() > 0) {
    }
    printers.finishSpoolWrites(5s);
    io.poll(); // a failed write would be said here
    return done;
  });
  ASSERT_TRUE(child.ran) << child.printed;
  EXPECT_EQ(child.printed, "Kept jobs stay in memory only: opendir " + folder +
                               ": Permission denied\n"
                               "Error: network printer not found " +
                               socket + "\nPrinter " + socket +
                               " not reachable, job kept for retry (1 waiting)\n");
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, Lines{"job-00000000000000000001.kept"});
  EXPECT_EQ(readFile(old_file), old_text) << "the old job was overwritten";
}

// The spool itself never prints; the kept jobs say nothing of a folder that is not there yet,
// and do not make it before a job is kept.
TEST_F(JobSpoolTest, MissingFolderIsAnEmptySpoolAndSaysNothing) {
  ASSERT_FALSE(dir.empty());
  const std::string folder = dir + "/spool";
  const JobSpool::Loaded loaded = JobSpool(folder).load();
  EXPECT_TRUE(loaded.jobs.empty());
  EXPECT_TRUE(loaded.listing_error.empty());

  boost::asio::io_context io;
  OutputCapture capture;
  {
    KeptJobs kept(io, NetworkPrinterLimits{}, LocalPrinterLimits{}, KeptJobs::Settings{});
    kept.useSpool(folder);
    io.poll();
  }
  const CapturedOutput out = capture.finish();
  EXPECT_EQ(out.printed, Lines{});
  EXPECT_EQ(out.logged, Lines{});
  EXPECT_FALSE(fs::exists(folder));
}

// A crash between a job's temporary file and its rename leaves ".job-N.kept.XXXXXX" behind: it is
// removed when the folder is loaded and never taken for a job; other files are left alone.
TEST_F(JobSpoolTest, TemporaryFilesLeftByACrashAreRemovedAtLoad) {
  ASSERT_FALSE(dir.empty());
  const std::string folder = dir + "/spool";
  fs::create_directories(folder);
  const std::string whole = encodeKeptJob(KeptJobRecord{
      Destination{Destination::Kind::local, "shop"}, SystemTime{} + 1000h, "a whole job"});
  writeFile(folder + "/job-00000000000000000001.kept", whole);
  // One cut off half way, one written whole but never renamed.
  writeFile(folder + "/.job-00000000000000000002.kept.Ab12Cd", whole.substr(0, whole.size() / 2));
  writeFile(folder + "/.job-00000000000000000003.kept.zZ09xY", whole);
  const Lines others = {".job-notes", ".job-00000000000000000004.kept.toolong", "README"};
  for (const std::string& name : others) {
    writeFile(folder + "/" + name, "not ours");
  }

  JobSpool spool(folder);
  const JobSpool::Loaded loaded = spool.load();
  ASSERT_EQ(loaded.jobs.size(), 1u);
  EXPECT_EQ(loaded.jobs[0].first, "job-00000000000000000001.kept");
  EXPECT_EQ(loaded.jobs[0].second.data, "a whole job");
  EXPECT_TRUE(loaded.skipped.empty());
  Lines names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  Lines expected = others;
  expected.push_back("job-00000000000000000001.kept");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  EXPECT_EQ(spool.nextName(), "job-00000000000000000002.kept");
}

} // namespace
