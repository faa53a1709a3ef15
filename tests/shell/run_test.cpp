// The run's end: an interrupt closes a live link with 1000 before the agent exits with status 0.
#include "program_run.hpp"
#include "support/test_relay.hpp"
#include "temp_dir.hpp"

#include <csignal>
#include <future>
#include <gtest/gtest.h>

namespace {

TEST(Run, InterruptClosesALiveLinkWith1000AndExitsWithZero) {
  std::signal(SIGPIPE, SIG_IGN);
  TestRelay relay;
  ASSERT_TRUE(relay.listening());
  TempDir dir;
  writeFile(dir / "conf.json", R"({"Server":{"Host":"127.0.0.1","Port":")" +
                                   std::to_string(relay.port()) +
                                   R"(","Secure":"no"},"Account":"acme","Id":"1",)"
                                   R"("ControlPanel":{"Host":"127.0.0.1","Port":"0"},)"
                                   R"("Auth":{"User":"","API_key":""},"Lang":"en"})");

  // The agent is interrupted once the relay has confirmed its authentication: the link is
  // "connected" by then.
  auto running = std::async(std::launch::async, [&] {
    return runProgram({"ostrevan"}, dir.path(), "Authentication OK\n");
  });
  auto session = relay.accept(std::chrono::seconds(30));
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->readFrame()); // the authentication message
  session->sendText(R"({"Head":{"session_id":1,"status":1}})");
  const auto close = session->readFrame(std::chrono::seconds(30));
  ASSERT_TRUE(close) << "no close before the agent ended: " << running.get().out;
  EXPECT_EQ(close->opcode, kOpClose);
  EXPECT_EQ(close->payload, "\x03\xE8");
  session->sendClose(1000);

  const ProgramRun run = running.get();
  ASSERT_EQ(run.failure, "");
  EXPECT_EQ(run.exit_status, 0) << run.out;
  EXPECT_NE(run.out.find("\nExiting...\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.err, "");
}

} // namespace
