// Network jobs for printers that cannot be reached: kept, retried in order, printed exactly once
// when the printer comes back, dropped only when too old or too many, and kept across restarts
// in the spool folder. The retries are shortened and the wall clock is the test's.
#include "print/kept_job_file.hpp"
#include "print/printers.hpp"
#include "support/child_run.hpp"
#include "support/full_listener.hpp"
#include "support/output_capture.hpp"
#include "support/test_printer.hpp"
#include "support/test_relay.hpp"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string jobBytes(std::size_t size, int seed) {
  std::string data(size, '\0');
  for (std::size_t k = 0; k < size; ++k) {
    data[k] = static_cast<char>((k * 29 + static_cast<std::size_t>(seed) * 11 + k / 241) & 0xFF);
  }
  return data;
}

// Logged once the printer has taken a job.
std::string sent(const std::string& socket) {
  return "Payload sent to network device: " + socket;
}

std::string kept(const std::string& socket, int waiting) {
  return "Printer " + socket + " not reachable, job kept for retry (" + std::to_string(waiting) +
         " waiting)";
}

class KeptJobsTest : public testing::Test {
protected:
  KeptJobsTest() {
    std::string pattern = (fs::temp_directory_path() / "ostrevan-spool-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      dir = pattern;
    }
  }
  ~KeptJobsTest() override {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // The retries' waits are shortened; the count of failed retries each wait is asked for is
  // recorded, as it drives the real schedule (2, 4, 8, 16, then 30 s).
  Printers::Settings settings(std::chrono::milliseconds retry = 50ms) {
    Printers::Settings result;
    result.kept.retry_delay = [this, retry](int failed) {
      failed_counts.push_back(failed);
      return retry;
    };
    result.kept.now = [this] { return wall_clock; };
    return result;
  }

  // Runs the loop until `condition` holds, for at most `limit`.
  bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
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
  void runFor(std::chrono::milliseconds span) {
    io.run_for(span);
    io.restart();
  }

  // Hands one network job over and runs the loop until the link could read on.
  void send(Printers& printers, const std::string& socket, std::string data) {
    bool done = false;
    printers.networkJob(socket, std::move(data), [&done] { done = true; });
    ASSERT_TRUE(runUntil([&] { return done; }));
  }

  std::vector<std::string> spoolFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(spool(), ec)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string spool() const { return dir + "/spool"; }

  // True when the waits were asked for after 0, 1, 2... failed retries in a row, at least
  // `least` of them.
  bool failedCountsClimbFromZero(std::size_t least) const {
    for (std::size_t k = 0; k < failed_counts.size(); ++k) {
      if (failed_counts[k] != static_cast<int>(k)) {
        return false;
      }
    }
    return failed_counts.size() >= least;
  }

  // The jobs in the spool, in the order of their files' names: destination and bytes.
  std::vector<std::pair<std::string, std::string>> spoolJobs() const {
    std::vector<std::pair<std::string, std::string>> jobs;
    for (const auto& name : spoolFiles()) {
      std::ifstream file(spool() + "/" + name, std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
      const DecodedKeptJob decoded = decodeKeptJob(text);
      jobs.emplace_back(decoded.job ? decoded.job->destination.name : decoded.error,
                        decoded.job ? decoded.job->data : "");
    }
    return jobs;
  }

  // Writes a job's file as the agent would, under the sequence number given; it arrived now,
  // by the test's clock, unless told otherwise.
  void writeJobFile(std::uint64_t sequence, const std::string& socket, const std::string& data,
                    std::optional<std::chrono::system_clock::time_point> arrived = {}) {
    char name[64];
    std::snprintf(name, sizeof name, "job-%020llu.kept", static_cast<unsigned long long>(sequence));
    std::ofstream(spool() + "/" + name, std::ios::binary) << encodeKeptJob(KeptJobRecord{
        Destination{Destination::Kind::network, socket}, arrived.value_or(wall_clock), data});
  }

  boost::asio::io_context io;
  std::chrono::system_clock::time_point wall_clock = std::chrono::system_clock::now();
  std::string dir;
  std::vector<int> failed_counts;
};

TEST_F(KeptJobsTest, JobForAClosedPortIsKeptAndPrintedOnceWhenThePrinterListens) {
  const std::uint16_t port = unusedLoopbackPort();
  const std::string socket = "127.0.0.1:" + std::to_string(port);
  const std::string data = jobBytes(20000, 1);
  Printers printers(io, settings());
  OutputCapture capture;
  send(printers, socket, data);
  runFor(200ms); // a few failed retries, which say nothing
  TestPrinter printer(port);
  ASSERT_TRUE(printer.ok());
  ASSERT_TRUE(runUntil(
      [&] { return printer.connections().size() == 1 && capture.countLogged(sent(socket)) == 1; }));
  runFor(300ms); // and nothing more arrives
  const CapturedOutput out = capture.finish();

  EXPECT_EQ(printer.accepted(), 1u);
  EXPECT_TRUE(printer.connections()[0] == data) << "the job arrived changed";
  EXPECT_EQ(out.printed, (Lines{"Error: network printer not found " + socket, kept(socket, 1),
                                "Kept job delivered to " + socket}));
  EXPECT_EQ(out.logged, (Lines{"Error: network printer not found -> " + socket, kept(socket, 1),
                               "Payload sent to network device: " + socket}));
  EXPECT_TRUE(failedCountsClimbFromZero(2)) << testing::PrintToString(failed_counts);
}

// Three jobs while the printer is down, a fourth once it is up but before the retry: all four
// arrive in their order, and a live printer's job goes out at once meanwhile.
TEST_F(KeptJobsTest, JobsWaitInOrderAndNeverHoldUpAnotherPrinter) {
  const std::uint16_t port = unusedLoopbackPort();
  const std::string socket = "127.0.0.1:" + std::to_string(port);
  Printers printers(io, settings(500ms));
  TestPrinter live;
  ASSERT_TRUE(live.ok());
  OutputCapture capture;
  for (int seed = 1; seed <= 3; ++seed) {
    send(printers, socket, jobBytes(1000, seed));
  }
  send(printers, live.socket(), "at once");
  ASSERT_TRUE(live.waitForConnections(1, 1s));
  EXPECT_EQ(live.connections()[0], "at once");

  TestPrinter printer(port);
  ASSERT_TRUE(printer.ok());
  send(printers, socket, jobBytes(1000, 4));
  ASSERT_TRUE(runUntil(
      [&] { return printer.connections().size() == 4 && capture.countLogged(sent(socket)) == 4; }));
  const CapturedOutput out = capture.finish();
  for (int seed = 1; seed <= 4; ++seed) {
    EXPECT_TRUE(printer.connections()[static_cast<std::size_t>(seed - 1)] == jobBytes(1000, seed))
        << "job " << seed;
  }
  EXPECT_EQ(out.printed,
            (Lines{"Error: network printer not found " + socket, kept(socket, 1), kept(socket, 2),
                   kept(socket, 3), kept(socket, 4), "Kept job delivered to " + socket,
                   "Kept job delivered to " + socket, "Kept job delivered to " + socket,
                   "Kept job delivered to " + socket}));
}

struct AgeLimit {
  const char* name;
  std::optional<std::chrono::milliseconds> max_age; // the default when not set
  std::string said;
};

void PrintTo(const AgeLimit& limit, std::ostream* out) {
  *out << limit.name;
}

class KeptJobsAgeTest : public KeptJobsTest, public testing::WithParamInterface<AgeLimit> {};

// Two jobs sent 2 ms apart, looked at when one is just past the age limit and the other just
// short of it: only the first goes, and the line says the limit as it is set.
TEST_P(KeptJobsAgeTest, OldJobsAreDroppedAtTheAgeLimit) {
  const std::string socket = "127.0.0.1:" + std::to_string(unusedLoopbackPort());
  Printers::Settings limited = settings(100ms);
  if (GetParam().max_age) {
    limited.kept.max_age = *GetParam().max_age;
  }
  const auto limit = limited.kept.max_age;
  Printers printers(io, limited);
  const auto start = wall_clock;
  OutputCapture capture;
  send(printers, socket, "old");
  wall_clock = start + 2ms;
  send(printers, socket, "younger");
  const CapturedOutput before = capture.finish();
  EXPECT_EQ(before.printed, (Lines{"Error: network printer not found " + socket, kept(socket, 1),
                                   kept(socket, 2)}));
  OutputCapture expiry;
  wall_clock = start + limit + 1ms;
  runFor(300ms); // a few retries, each of which looks at the ages
  const CapturedOutput out = expiry.finish();
  EXPECT_EQ(out.printed, Lines{"Kept job for " + socket + " dropped after " + GetParam().said});
  EXPECT_EQ(out.logged, out.printed);
  // The younger job still waits: a third one goes behind it.
  OutputCapture more;
  send(printers, socket, "third");
  EXPECT_EQ(more.finish().printed, Lines{kept(socket, 2)});
  EXPECT_TRUE(failedCountsClimbFromZero(2)) << testing::PrintToString(failed_counts);
}

INSTANTIATE_TEST_SUITE_P(Limits, KeptJobsAgeTest,
                         testing::Values(AgeLimit{"Default", std::nullopt, "15 minutes"},
                                         AgeLimit{"OneMinute", 1min, "1 minute"},
                                         AgeLimit{"WholeSeconds", 90s, "90 seconds"},
                                         AgeLimit{"OneSecond", 1s, "1 second"},
                                         AgeLimit{"PartOfASecond", 2500ms, "2.5 seconds"}),
                         [](const testing::TestParamInfo<AgeLimit>& info) {
                           return std::string(info.param.name);
                         });

// A kept job's age runs from its arrival, also across a restart: a file 15 min 01 s old is
// dropped at its first retry, unsent, while one of 14 min 59 s goes to the printer.
TEST_F(KeptJobsTest, AJobsAgeCountsFromItsArrivalAcrossARestart) {
  TestPrinter printer;
  ASSERT_TRUE(printer.ok());
  const std::string socket = printer.socket();
  fs::create_directories(spool());
  writeJobFile(1, socket, "too old", wall_clock - 15min - 1s);
  writeJobFile(2, socket, "young enough", wall_clock - 14min - 59s);
  Printers printers(io, settings(1h));
  OutputCapture capture;
  printers.keepJobsIn(spool());
  // The printer has the bytes before the agent has seen it end the connection: wait for both.
  ASSERT_TRUE(runUntil(
      [&] { return !printer.connections().empty() && capture.countLogged(sent(socket)) == 1; }));
  const CapturedOutput out = capture.finish();
  EXPECT_EQ(printer.connections(), Lines{"young enough"});
  EXPECT_EQ(out.printed, (Lines{"Kept jobs loaded for retry: 2",
                                "Kept job for " + socket + " dropped after 15 minutes",
                                "Kept job delivered to " + socket}));
  ASSERT_TRUE(printers.finishSpoolWrites(5s));
  EXPECT_EQ(spoolFiles(), Lines{});
}

// Beyond a bound, the oldest job of the longest queue goes; of two queues as long, the one whose
// first job is older loses it. The jobs arrive a second apart and the longest queue is the last
// in the queues' own order, so neither the oldest job of all nor the first long queue passes for
// it.
TEST_F(KeptJobsTest, BeyondABoundTheOldestJobOfTheLongestQueueIsDropped) {
  const std::string low = "127.0.0.1:" + std::to_string(unusedLoopbackPort()); // first in order
  const std::string mid = "127.0.0.5:" + std::to_string(unusedLoopbackPort());
  const std::string high = "127.0.0.9:" + std::to_string(unusedLoopbackPort()); // last
  using Jobs = std::vector<std::pair<std::string, std::string>>;
  // Every job 30 bytes, so that three fit in 100.
  const auto job = [](const std::string& socket, const char* name) {
    std::string data = name;
    data.resize(30, '.');
    return std::make_pair(socket, data);
  };
  const auto dropped = [](const std::string& socket) {
    return "Kept job for " + socket + " dropped: too many jobs waiting";
  };
  struct Case {
    const char* name;
    std::size_t max_jobs;
    std::size_t max_bytes;
    Jobs before;                               // in order of arrival
    std::pair<std::string, std::string> added; // the one too many
    Lines said;                                // when it is added
    Jobs left;
  };
  const Case cases[] = {
      {"the longest queue holds neither the oldest job nor the first place (job count)", 3, 1 << 20,
       Jobs{job(low, "L1"), job(high, "H1"), job(high, "H2")}, job(low, "L2"),
       Lines{dropped(high), kept(low, 2)}, Jobs{job(low, "L1"), job(high, "H2"), job(low, "L2")}},
      {"the same by bytes", 100, 100, Jobs{job(low, "L1"), job(high, "H1"), job(high, "H2")},
       job(low, "L2"), Lines{dropped(high), kept(low, 2)},
       Jobs{job(low, "L1"), job(high, "H2"), job(low, "L2")}},
      {"two queues as long: the one with the older first job", 4, 1 << 20,
       Jobs{job(high, "H1"), job(low, "L1"), job(high, "H2"), job(low, "L2")}, job(mid, "M1"),
       Lines{"Error: network printer not found " + mid, dropped(high), kept(mid, 1)},
       Jobs{job(low, "L1"), job(high, "H2"), job(low, "L2"), job(mid, "M1")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(spool(), ignored);
    Printers::Settings limited = settings(1h);
    limited.kept.max_jobs = c.max_jobs;
    limited.kept.max_bytes = c.max_bytes;
    Printers printers(io, limited);
    printers.keepJobsIn(spool());
    const auto start = wall_clock;
    OutputCapture before;
    for (std::size_t k = 0; k < c.before.size(); ++k) {
      wall_clock = start + std::chrono::seconds(k);
      send(printers, c.before[k].first, c.before[k].second);
    }
    before.finish();
    wall_clock = start + std::chrono::seconds(c.before.size());
    OutputCapture capture;
    send(printers, c.added.first, c.added.second);
    const CapturedOutput out = capture.finish();
    EXPECT_EQ(out.printed, c.said);
    Lines logged = c.said; // the log's line for a printer not found has an arrow
    for (std::string& line : logged) {
      if (line.starts_with("Error: network printer not found ")) {
        line.insert(line.rfind(' '), " ->");
      }
    }
    EXPECT_EQ(out.logged, logged);
    ASSERT_TRUE(printers.finishSpoolWrites(5s));
    EXPECT_EQ(spoolJobs(), c.left);
  }
}

// A queue's first job is on its way to the printer, which took the connection and reads
// nothing, so the write hangs: room is made with the job behind it, never with the one being
// delivered.
TEST_F(KeptJobsTest, MakingRoomSparesTheJobBeingDelivered) {
  const std::uint16_t port = unusedLoopbackPort();
  const std::string a = "127.0.0.1:" + std::to_string(port);
  const std::string b = "127.0.0.2:" + std::to_string(unusedLoopbackPort());
  Printers::Settings limited = settings(100ms);
  limited.kept.max_jobs = 3;
  Printers printers(io, limited);
  printers.keepJobsIn(spool());
  // Far more than loopback's socket buffers hold.
  const std::string head = jobBytes(16 << 20, 1);
  OutputCapture before;
  send(printers, a, head);
  send(printers, a, "second");
  send(printers, a, "third");
  before.finish();
  TestPrinter printer(port, TestPrinter::Behaviour::stall);
  ASSERT_TRUE(printer.ok());
  ASSERT_TRUE(runUntil([&] { return printer.accepted() == 1; })); // the head's retry
  OutputCapture capture;
  send(printers, b, "for b");
  const CapturedOutput out = capture.finish();
  EXPECT_EQ(out.printed,
            (Lines{"Error: network printer not found " + b,
                   "Kept job for " + a + " dropped: too many jobs waiting", kept(b, 1)}));
  ASSERT_TRUE(printers.finishSpoolWrites(5s));
  using Jobs = std::vector<std::pair<std::string, std::string>>;
  Jobs left = spoolJobs();
  ASSERT_EQ(left.size(), 3u);
  EXPECT_TRUE(left[0] == Jobs::value_type(a, head)) << "the job being delivered was dropped";
  EXPECT_EQ(left[1], Jobs::value_type(a, "third"));
  EXPECT_EQ(left[2], Jobs::value_type(b, "for b"));
  EXPECT_EQ(printer.accepted(), 1u);
}

// Files are taken up in the order of their numbers, not of the folder's listing (job 10 is
// written before job 9 here), and a job kept after the restart goes behind them.
TEST_F(KeptJobsTest, JobsOnDiskOutliveARestartAndLeaveTheFolderEmpty) {
  const std::uint16_t port = unusedLoopbackPort();
  const std::string socket = "127.0.0.1:" + std::to_string(port);
  {
    Printers before(io, settings(1h));
    before.keepJobsIn(spool());
    OutputCapture capture;
    send(before, socket, jobBytes(5000, 1));
    send(before, socket, jobBytes(5000, 2));
    capture.finish();
    ASSERT_TRUE(before.finishSpoolWrites(5s));
    const auto files = spoolFiles();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(fs::status(spool()).permissions(), fs::perms::owner_all);
    for (const auto& name : files) {
      EXPECT_EQ(fs::status(spool() + "/" + name).permissions(),
                fs::perms::owner_read | fs::perms::owner_write)
          << name;
    }
  } // the agent stops; the jobs stay on disk
  writeJobFile(10, socket, "job ten");
  writeJobFile(9, socket, "job nine");

  wall_clock += 1min;
  Printers after(io, settings(100ms));
  OutputCapture capture;
  after.keepJobsIn(spool());
  runFor(300ms); // the printer is still off: the jobs stay
  send(after, socket, "new job");
  ASSERT_TRUE(after.finishSpoolWrites(5s));
  EXPECT_EQ(spoolFiles(), (Lines{"job-00000000000000000001.kept", "job-00000000000000000002.kept",
                                 "job-00000000000000000009.kept", "job-00000000000000000010.kept",
                                 "job-00000000000000000011.kept"}));
  // The printer comes on: the next retry takes them all, in order.
  TestPrinter printer(port);
  ASSERT_TRUE(printer.ok());
  ASSERT_TRUE(runUntil(
      [&] { return printer.connections().size() == 5 && capture.countLogged(sent(socket)) == 5; },
      10s));
  const CapturedOutput out = capture.finish();
  EXPECT_TRUE(printer.connections()[0] == jobBytes(5000, 1));
  EXPECT_TRUE(printer.connections()[1] == jobBytes(5000, 2));
  EXPECT_EQ(printer.connections()[2], "job nine");
  EXPECT_EQ(printer.connections()[3], "job ten");
  EXPECT_EQ(printer.connections()[4], "new job");
  const std::string delivered = "Kept job delivered to " + socket;
  EXPECT_EQ(out.printed, (Lines{"Kept jobs loaded for retry: 4", kept(socket, 5), delivered,
                                delivered, delivered, delivered, delivered}));
  ASSERT_TRUE(after.finishSpoolWrites(5s));
  EXPECT_TRUE(spoolFiles().empty());
}

// Files written before local queues had kept jobs name no kind: they are for network printers.
TEST_F(KeptJobsTest, FilesOfTheFirstVersionStillLoad) {
  TestPrinter printer;
  ASSERT_TRUE(printer.ok());
  const std::string socket = printer.socket();
  std::string file =
      "OSTREVAN KEPT JOB 1\narrived " +
      std::to_string(
          std::chrono::duration_cast<std::chrono::milliseconds>(wall_clock.time_since_epoch())
              .count()) +
      "\nsocket " + std::to_string(socket.size()) + "\n" + socket + "\ndata 7\nold job\n";
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char byte : file) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= 1099511628211ULL;
  }
  char check[32];
  std::snprintf(check, sizeof check, "check %016llx\n", static_cast<unsigned long long>(hash));
  fs::create_directories(spool());
  std::ofstream(spool() + "/job-00000000000000000007.kept", std::ios::binary) << file << check;
  Printers printers(io, settings(1h));
  OutputCapture capture;
  printers.keepJobsIn(spool());
  ASSERT_TRUE(runUntil(
      [&] { return printer.connections().size() == 1 && capture.countLogged(sent(socket)) == 1; }));
  const CapturedOutput out = capture.finish();
  EXPECT_EQ(printer.connections()[0], "old job");
  EXPECT_EQ(out.printed,
            (Lines{"Kept jobs loaded for retry: 1", "Kept job delivered to " + socket}));
  ASSERT_TRUE(printers.finishSpoolWrites(5s));
  EXPECT_TRUE(spoolFiles().empty());
}

TEST_F(KeptJobsTest, DamagedFilesAreSkippedWithALine) {
  fs::create_directories(spool());
  std::ofstream(spool() + "/job-00000000000000000001.kept") << "OSTREVAN KEPT JOB 1\ncut off";
  Printers printers(io, settings(1h));
  OutputCapture capture;
  printers.keepJobsIn(spool());
  const CapturedOutput out = capture.finish();
  EXPECT_EQ(out.printed,
            Lines{"Kept job file job-00000000000000000001.kept skipped: the file is cut off"});
  EXPECT_EQ(spoolFiles(), Lines{"job-00000000000000000001.kept.damaged"});
}

// A printer that took the connection and not the whole job: the job is kept at the head of its
// printer's queue, the jobs after it wait behind it, and all of them go out whole and in order
// once the printer behaves (a part printed twice beats an order lost).
TEST_F(KeptJobsTest, JobThePrinterDidNotTakeIsKeptAndPrintedWholeLater) {
  using Behaviour = TestPrinter::Behaviour;
  struct Case {
    const char* name;
    Behaviour behaviour;
    std::size_t size;
  };
  const Case cases[] = {
      {"resets after part of the job", Behaviour::reset, 20480},
      {"stops reading with its window closed: the write limit", Behaviour::stall, 4 << 20},
      {"switched off before it accepted the connection", Behaviour::never_accept, 20480},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint16_t port = unusedLoopbackPort();
    const std::string socket = "127.0.0.1:" + std::to_string(port);
    // The first retry comes after the jobs behind have arrived and the printer behaves again.
    Printers::Settings limited = settings(1s);
    limited.network.write = 300ms;
    Printers printers(io, limited);
    auto bad = std::make_unique<TestPrinter>(port, c.behaviour);
    ASSERT_TRUE(bad->ok());
    OutputCapture capture;
    bool done = false;
    printers.networkJob(socket, jobBytes(c.size, 1), [&done] { done = true; });
    if (c.behaviour == Behaviour::never_accept) {
      // The kernel completed the handshake and took the bytes; the printer goes off before it
      // accepted the connection.
      ASSERT_TRUE(runUntil([&] { return bad->connectionWaits(); }));
      runFor(20ms);
      ASSERT_FALSE(done) << "sent before the printer had it";
      bad.reset();
    }
    ASSERT_TRUE(runUntil([&] { return done; }));
    send(printers, socket, jobBytes(1000, 2));
    send(printers, socket, jobBytes(1000, 3));
    bad.reset();
    TestPrinter printer(port);
    ASSERT_TRUE(printer.ok());
    ASSERT_TRUE(runUntil([&] {
      return printer.connections().size() == 3 && capture.countLogged(sent(socket)) == 3;
    }));
    runFor(100ms); // and nothing more arrives
    const CapturedOutput out = capture.finish();

    ASSERT_EQ(printer.connections().size(), 3u);
    EXPECT_TRUE(printer.connections()[0] == jobBytes(c.size, 1)) << "the kept job arrived changed";
    EXPECT_TRUE(printer.connections()[1] == jobBytes(1000, 2));
    EXPECT_TRUE(printer.connections()[2] == jobBytes(1000, 3));
    const std::string delivered = "Kept job delivered to " + socket;
    EXPECT_EQ(out.printed,
              (Lines{"Error: network communication error", kept(socket, 1), kept(socket, 2),
                     kept(socket, 3), delivered, delivered, delivered}));
    const std::string taken = sent(socket);
    EXPECT_EQ(out.logged, (Lines{"Error: network communication error", kept(socket, 1),
                                 kept(socket, 2), kept(socket, 3), taken, taken, taken}));
  }
}

// A kept job's printer comes back, takes the connection and resets it part way: the job is kept
// again, still ahead of the job behind it, and both go out whole and in order once the printer
// behaves.
TEST_F(KeptJobsTest, KeptJobCutByAResetIsKeptAgainInOrder) {
  const std::uint16_t port = unusedLoopbackPort();
  const std::string socket = "127.0.0.1:" + std::to_string(port);
  Printers printers(io, settings(100ms));
  OutputCapture capture;
  send(printers, socket, jobBytes(20480, 1));
  send(printers, socket, jobBytes(20480, 2));
  {
    TestPrinter resetting(port, TestPrinter::Behaviour::reset);
    ASSERT_TRUE(resetting.ok());
    ASSERT_TRUE(runUntil([&] { return !resetting.connections().empty(); }));
    EXPECT_TRUE(resetting.connections()[0] == jobBytes(20480, 1).substr(0, 1000));
  } // switched off: a try under way is reset as well
  TestPrinter printer(port);
  ASSERT_TRUE(printer.ok());
  ASSERT_TRUE(runUntil(
      [&] { return printer.connections().size() == 2 && capture.countLogged(sent(socket)) == 2; }));
  runFor(300ms); // and nothing more arrives
  const CapturedOutput out = capture.finish();

  ASSERT_EQ(printer.connections().size(), 2u);
  EXPECT_TRUE(printer.connections()[0] == jobBytes(20480, 1));
  EXPECT_TRUE(printer.connections()[1] == jobBytes(20480, 2));
  // Each reset try says so, and that the job is kept again; retries the printer refused say
  // nothing.
  const auto resets = static_cast<std::size_t>(
      std::count(out.printed.begin(), out.printed.end(), "Error: network communication error"));
  EXPECT_GE(resets, 1u);
  Lines printed = {"Error: network printer not found " + socket, kept(socket, 1), kept(socket, 2)};
  Lines logged = {"Error: network printer not found -> " + socket, kept(socket, 1),
                  kept(socket, 2)};
  for (std::size_t k = 0; k < resets; ++k) {
    for (Lines* lines : {&printed, &logged}) {
      lines->push_back("Error: network communication error");
      lines->push_back(kept(socket, 2));
    }
  }
  printed.insert(printed.end(), 2, "Kept job delivered to " + socket);
  logged.insert(logged.end(), 2, sent(socket));
  EXPECT_EQ(out.printed, printed);
  EXPECT_EQ(out.logged, logged);
}

// At the agent's stop the job in hand is not lost: one whose printer has not answered is kept at
// once, one that is being written goes on until the stop's deadline and is then cut and kept,
// and a job that comes after the stop is kept without a try. Nothing is said but the kept lines,
// and the jobs are on disk for the next start.
TEST_F(KeptJobsTest, AtTheStopTheJobInHandIsKept) {
  struct Case {
    const char* name;
    bool connect_hangs; // else the printer stops reading
    std::chrono::milliseconds cut_after;
  };
  for (const Case& c : {Case{"connect hangs", true, 10s}, Case{"slow write", false, 500ms}}) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(spool(), ignored);
    FullListener hanging;
    TestPrinter stalled(0, TestPrinter::Behaviour::stall);
    TestPrinter live;
    ASSERT_TRUE(hanging.ok() && stalled.ok() && live.ok());
    const std::string socket = c.connect_hangs ? hanging.socket() : stalled.socket();
    Printers printers(io, settings(50ms));
    printers.keepJobsIn(spool());
    OutputCapture capture;
    bool done = false;
    printers.networkJob(socket, jobBytes(4 << 20, 1), [&done] { done = true; });
    runFor(200ms);
    ASSERT_FALSE(done);
    bool idle = false;
    const auto stopped = Clock::now();
    printers.stopAt(stopped + c.cut_after, [&idle] { idle = true; });
    ASSERT_TRUE(runUntil([&] { return done && idle; }));
    const auto took = Clock::now() - stopped;
    if (c.connect_hangs) {
      EXPECT_LT(took, 1s) << "kept at once";
    } else {
      EXPECT_GE(took, c.cut_after - 50ms) << "the write goes on until the deadline";
      EXPECT_LT(took, 5s);
    }
    send(printers, live.socket(), "after the stop");
    runFor(200ms); // no retry either
    ASSERT_TRUE(printers.finishSpoolWrites(5s));
    const CapturedOutput out = capture.finish();
    EXPECT_EQ(out.printed, (Lines{kept(socket, 1), kept(live.socket(), 1)}));
    EXPECT_EQ(out.logged, out.printed);
    EXPECT_EQ(live.accepted(), 0u);
    EXPECT_EQ(stalled.accepted(), c.connect_hangs ? 0u : 1u);
    const auto jobs = spoolJobs();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].first, socket);
    EXPECT_TRUE(jobs[0].second == jobBytes(4 << 20, 1)) << "the kept job changed";
    EXPECT_EQ(jobs[1], std::make_pair(live.socket(), std::string("after the stop")));
  }
}

// The disk takes part of a job's file and refuses the rest (a file size limit, in a child): the
// failure is said once, both jobs stay in memory and reach the printer when it comes, and
// nothing half written is left to be loaded as a job later.
TEST_F(KeptJobsTest, AWriteThatFailsPartWayKeepsTheJobsInMemory) {
  const std::uint16_t port = unusedLoopbackPort();
  const std::string socket = "127.0.0.1:" + std::to_string(port);
  const std::string first = jobBytes(20000, 1);
  const std::string second = jobBytes(3000, 2);
  const ChildRun child = runInChild([&] {
    // write() then takes what fits under the limit and fails the rest with EFBIG.
    const rlimit limit{8192, 8192};
    if (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || ::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      return false;
    }
    boost::asio::io_context child_io;
    Printers printers(child_io, settings(50ms));
    printers.keepJobsIn(spool());
    const auto sendJob = [&](const std::string& data) {
      bool done = false;
      printers.networkJob(socket, data, [&done] { done = true; });
      while (!done && child_io.run_one() > 0) {
      }
    };
    sendJob(first);
    printers.finishSpoolWrites(5s);
    child_io.poll(); // the failure, told from the writer's thread, is said here
    sendJob(second);
    TestPrinter printer(port);
    const auto deadline = Clock::now() + 10s;
    while (printer.connections().size() < 2 && Clock::now() < deadline) {
      child_io.run_for(10ms);
      child_io.restart();
    }
    const bool finished = printers.finishSpoolWrites(5s);
    const auto arrived = printer.connections();
    return finished && arrived.size() == 2 && arrived[0] == first && arrived[1] == second;
  });
  EXPECT_TRUE(child.ran) << "the jobs did not reach the printer whole";
  const std::string delivered = "Kept job delivered to " + socket + "\n";
  EXPECT_EQ(child.printed, "Error: network printer not found " + socket + "\n" + kept(socket, 1) +
                               "\nKept jobs stay in memory only: write " + spool() +
                               "/job-00000000000000000001.kept: File too large\n" +
                               kept(socket, 2) + "\n" + delivered + delivered);
  EXPECT_EQ(spoolFiles(), Lines{}) << "a half-written file was left behind";
  // The next start finds nothing to load.
  Printers after(io, settings(1h));
  OutputCapture capture;
  after.keepJobsIn(spool());
  EXPECT_EQ(capture.finish().printed, Lines{});
}

// As root, permission bits stop nothing: the jobs are kept by a child that runs as nobody, in a
// configuration folder it may not write.
TEST_F(KeptJobsTest, ReadOnlyConfigurationFolderKeepsJobsInMemoryAndSaysSoOnce) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to run the agent's part as nobody in a folder it may not write";
  }
  const std::string socket = "127.0.0.1:" + std::to_string(unusedLoopbackPort());
  ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
  const ChildRun child = runInChild([&] {
    if (!becomeNobody()) {
      return false;
    }
    boost::asio::io_context child_io;
    Printers printers(child_io, settings(1h));
    printers.keepJobsIn(spool());
    for (int k = 0; k < 2; ++k) {
      bool done = false;
      printers.networkJob(socket, "job", [&done] { done = true; });
      while (!done && child_io.run_one() > 0) {
      }
    }
    // The failed write is told from the spool writer's thread: wait for it, then say it.
    printers.finishSpoolWrites(5s);
    child_io.poll();
    return true;
  });
  ASSERT_TRUE(child.ran) << "the child did not run";
  std::string printed = child.printed;
  // The disk's answer comes after the first kept line, at some point among the others.
  const std::string memory_only =
      "Kept jobs stay in memory only: mkdir " + spool() + ": Permission denied\n";
  const auto at = printed.find(memory_only);
  ASSERT_NE(at, std::string::npos) << printed;
  printed.erase(at, memory_only.size());
  EXPECT_EQ(printed, "Error: network printer not found " + socket + "\n" + kept(socket, 1) + "\n" +
                         kept(socket, 2) + "\n");
  EXPECT_GT(at, printed.find(kept(socket, 1)));
  EXPECT_FALSE(fs::exists(spool()));
}

} // namespace
