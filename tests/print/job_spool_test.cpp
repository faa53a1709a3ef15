// The kept-job folder on its own: arrival times far past 2038 survive the trip through a file (a
// 32-bit time_t would wrap them), and a folder that cannot be listed is said to be so, never
// taken for an empty one.
#include "print/job_spool.hpp"
#include "print/kept_jobs.hpp"
#include "shell/temp_dir.hpp"
#include "support/output_capture.hpp"

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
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
// failure as a value; the kept jobs say it once and keep nothing on disk from then on.
TEST_F(JobSpoolTest, FolderThatCannotBeListedIsSaidOnce) {
  ASSERT_FALSE(dir.empty());
  const std::string folder = dir + "/spool";
  std::ofstream(folder) << "not a folder";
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

TEST_F(JobSpoolTest, MissingFolderIsAnEmptySpoolAndSaysNothing) {
  ASSERT_FALSE(dir.empty());
  OutputCapture capture;
  JobSpool spool(dir + "/spool");
  const JobSpool::Loaded loaded = spool.load();
  const CapturedOutput out = capture.finish();
  EXPECT_TRUE(loaded.jobs.empty());
  EXPECT_TRUE(loaded.listing_error.empty());
  EXPECT_TRUE(out.printed.empty());
}

} // namespace
