// The link never waits on the disk: while a kept job's file cannot be written (an SD card under
// writeback, a failing card), the relay's pings are answered and its next message is read and
// printed; the file is still written, also when the agent stops right after.
#include "link/relay_protocol.hpp"
#include "link/ws_client.hpp"
#include "support/output_capture.hpp"
#include "support/relay_config.hpp"
#include "support/test_printer.hpp"
#include "support/test_relay.hpp"

#include <atomic>
#include <csignal>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <utility>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string networkJob(const std::string& socket, std::string_view data) {
  return R"({"Head":{"status":1},"Body":{"socket":")" + socket + R"(","payload":")" +
         encodeBase64ForTest(data) + R"("}})";
}

TEST(WSClientSpool, PingsAndMessagesGoOnWhileAKeptJobIsWritten) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string dir = (fs::temp_directory_path() / "ostrevan-link-spool-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string spool = dir + "/spool";
  TestRelay relay;
  ASSERT_TRUE(relay.listening());
  TestPrinter live;
  ASSERT_TRUE(live.ok());
  const std::string off = "127.0.0.1:" + std::to_string(unusedLoopbackPort());

  std::promise<void> writing;
  std::atomic<bool> announced{false};
  std::atomic<bool> written{false};
  // The disk answers once the test has seen the link go on without it.
  std::promise<void> disk_answers;
  std::shared_future<void> disk = disk_answers.get_future().share();
  WSClient::Options options;
  options.printer_settings.kept.retry_delay = [](int) { return std::chrono::milliseconds(1h); };
  options.printer_settings.kept.before_spool_write = [&, disk] {
    if (!announced.exchange(true)) {
      writing.set_value();
    }
    disk.wait();
    written = true;
  };
  LiveConfig live_conf(relayConfig("127.0.0.1", relay.port(), false));
  std::optional<WSClient> client;
  // Also when the test ends early, and before the client goes: its spool writer waits on it.
  struct Release {
    std::promise<void>& promise;
    bool done = false;
    void operator()() {
      if (!std::exchange(done, true)) {
        promise.set_value();
      }
    }
    ~Release() { (*this)(); }
  } release_disk{disk_answers};
  client.emplace(live_conf.snapshot(), options);
  client->keepJobsIn(spool);
  OutputCapture capture;
  client->start(live_conf);
  auto session = relay.accept();
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->readFrame()); // the authentication message

  ASSERT_TRUE(session->sendText(networkJob(off, "kept job")));
  ASSERT_EQ(writing.get_future().wait_for(10s), std::future_status::ready);

  ASSERT_TRUE(session->sendPing("still there?"));
  const auto pong = session->readFrame(5s);
  ASSERT_TRUE(pong) << "the ping waited for the disk";
  EXPECT_EQ(pong->opcode, kOpPong);
  EXPECT_EQ(pong->payload, "still there?");

  ASSERT_TRUE(session->sendText(networkJob(live.socket(), "next job")));
  // Read, handed to its printer, written and closed: the printer's own end of it is the mark.
  ASSERT_TRUE(live.waitForConnections(1, 5s)) << "the next message waited for the disk";
  EXPECT_EQ(live.connections()[0], "next job");
  EXPECT_FALSE(written);

  // The disk answers and the agent stops at once: its pending file is written on the way out.
  release_disk();
  client.reset();
  EXPECT_TRUE(written);
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(spool)) {
    files += entry.path().extension() == ".kept" ? 1 : 0;
  }
  EXPECT_EQ(files, 1u);
  const CapturedOutput out = capture.finish();
  const std::string kept = "Printer " + off + " not reachable, job kept for retry (1 waiting)";
  const std::vector<std::string> lines_expected = {"Sending data to " + off,
                                                   "Error: network printer not found " + off, kept,
                                                   "Sending data to " + live.socket()};
  std::vector<std::string> job_lines;
  for (const auto& line : out.printed) {
    if (line.starts_with("Sending") || line.starts_with("Error") || line.starts_with("Printer")) {
      job_lines.push_back(line);
    }
  }
  EXPECT_EQ(job_lines, lines_expected) << "the kept line keeps its place";
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

} // namespace
