// The kept-job files' writer thread: it keeps the order asked for (a removal never overtakes its
// store), stays bounded, writes what is pending when it ends, and ends within its limit even when
// the disk hangs.
#include "print/job_spool.hpp"
#include "print/spool_writer.hpp"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Holds every write until opened; counts the writes that began.
class Gate {
public:
  void pass() {
    std::unique_lock lock(mu_);
    ++entered_;
    changed_.notify_all();
    changed_.wait_for(lock, 20s, [this] { return open_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  bool waitForEntered(int count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 5s, [&] { return entered_ >= count; });
  }
  int entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }

private:
  std::mutex mu_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
};

class SpoolWriterTest : public testing::Test {
protected:
  SpoolWriterTest() {
    std::string pattern = (fs::temp_directory_path() / "ostrevan-writer-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      dir = pattern;
    }
  }
  ~SpoolWriterTest() override {
    gate->open(); // a writer left behind by a test goes on and ends
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  std::unique_ptr<SpoolWriter> writer(std::size_t max_pending = 10) {
    auto made = std::make_unique<SpoolWriter>(max_pending, [gate = gate] { gate->pass(); });
    made->useFolder(dir + "/spool", [this](const std::string& error) { errors.push_back(error); });
    return made;
  }
  bool store(SpoolWriter& to, const std::string& name) {
    return to.store(name, Destination{Destination::Kind::local, "q"},
                    std::chrono::system_clock::now(), std::make_shared<const std::string>("x"));
  }
  bool exists(const std::string& name) const { return fs::exists(dir + "/spool/" + name); }

  std::string dir;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::vector<std::string> errors;
};

TEST_F(SpoolWriterTest, ARemovalNeverOvertakesItsStore) {
  auto spool = writer();
  ASSERT_TRUE(store(*spool, "job-1.kept"));
  ASSERT_TRUE(gate->waitForEntered(1)); // the first write is under way, held
  ASSERT_TRUE(store(*spool, "job-2.kept"));
  ASSERT_TRUE(store(*spool, "job-3.kept"));
  spool->remove("job-1.kept"); // after the write in progress
  spool->remove("job-2.kept"); // before its write began: never written
  gate->open();
  ASSERT_TRUE(spool->finish(5s));
  EXPECT_FALSE(exists("job-1.kept"));
  EXPECT_FALSE(exists("job-2.kept"));
  EXPECT_TRUE(exists("job-3.kept"));
  EXPECT_EQ(gate->entered(), 2) << "job 2 was written although it was removed first";
  EXPECT_TRUE(errors.empty());
}

TEST_F(SpoolWriterTest, StoresWaitingAreBounded) {
  auto spool = writer(2);
  ASSERT_TRUE(store(*spool, "job-1.kept"));
  ASSERT_TRUE(gate->waitForEntered(1));
  EXPECT_TRUE(store(*spool, "job-2.kept"));
  EXPECT_TRUE(store(*spool, "job-3.kept"));
  EXPECT_FALSE(store(*spool, "job-4.kept")) << "a third store waits beyond the bound of two";
  spool->remove("job-3.kept"); // makes room
  EXPECT_TRUE(store(*spool, "job-5.kept"));
  gate->open();
  ASSERT_TRUE(spool->finish(5s));
  EXPECT_TRUE(exists("job-2.kept"));
  EXPECT_TRUE(exists("job-5.kept"));
  EXPECT_FALSE(exists("job-4.kept"));
}

TEST_F(SpoolWriterTest, EndingWritesWhatIsPending) {
  gate->open();
  auto spool = writer();
  for (const char* name : {"job-1.kept", "job-2.kept", "job-3.kept"}) {
    ASSERT_TRUE(store(*spool, name));
  }
  spool.reset();
  EXPECT_TRUE(exists("job-1.kept"));
  EXPECT_TRUE(exists("job-2.kept"));
  EXPECT_TRUE(exists("job-3.kept"));
}

// A write that hangs (a failing card) holds the end for the limit only.
TEST_F(SpoolWriterTest, EndingOnAHangingDiskTakesTheLimitOnly) {
  auto spool = writer();
  ASSERT_TRUE(store(*spool, "job-1.kept"));
  ASSERT_TRUE(gate->waitForEntered(1));
  EXPECT_FALSE(spool->finish(100ms));
  const auto started = Clock::now();
  spool.reset();
  const auto took = Clock::now() - started;
  EXPECT_GE(took, SpoolWriter::shutdown_limit - 100ms);
  EXPECT_LT(took, SpoolWriter::shutdown_limit + 1s);
  // The thread left behind goes on once the disk answers.
  gate->open();
  const auto deadline = Clock::now() + 5s;
  while (!exists("job-1.kept") && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(exists("job-1.kept"));
}

TEST_F(SpoolWriterTest, AFailedWriteIsToldOnceAndNothingIsWrittenAfter) {
  gate->open();
  fs::create_directories(dir);
  std::ofstream(dir + "/spool") << "a file where the folder should be";
  auto spool = writer();
  ASSERT_TRUE(store(*spool, "job-1.kept"));
  ASSERT_TRUE(spool->finish(5s));
  EXPECT_FALSE(store(*spool, "job-2.kept"));
  ASSERT_TRUE(spool->finish(5s));
  EXPECT_EQ(errors, std::vector<std::string>{"mkdir " + dir + "/spool: Not a directory"});
}

} // namespace
