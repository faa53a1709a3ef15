// Console lines: one whole line per call, and a batch that gathers a thread's lines and writes
// them, in order, when it ends.
#include "shell/console.hpp"
#include "support/agent_command.hpp"
#include "temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Captures standard output around printLine calls and compares it byte for byte, with a
// ConsoleBatch open or not and with journal prefixes on or off. isJournalStream is checked
// separately against identities that streamIdentity builds from real open files. The last test
// joins the two: it starts the built agent with JOURNAL_STREAM set and reads back what it printed.
// The switch set by useJournalPrefixes outlasts the call, so a test that turns it on has to turn
// it off again.
TEST(Console, ABatchWritesItsThreadsLinesInOrderWhenItEnds) {
  testing::internal::CaptureStdout();
  {
    ConsoleBatch batch;
    printLine("Sending data to 10.0.0.5:9100");
    {
      ConsoleBatch inner; // only the outermost batch writes
      printLine("Error: network printer not found 10.0.0.5:9100");
    }
    // This thread has no batch of its own, so its line goes out at once and comes first in the
    // expected text, although it is the third one printed. The join makes sure of that before the
    // outer batch ends.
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

// JOURNAL_STREAM's "DEVICE:INODE" for an open file.
std::string streamIdentity(int fd) {
  struct stat status {};
  EXPECT_EQ(::fstat(fd, &status), 0);
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

TEST(Console, StandardOutputIsTheJournalOnlyWhenJournalStreamNamesIt) {
  TempDir dir;
  const int file = ::open((dir / "out").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  // Lies in the same directory as the first file, so normally only the inode tells the two
  // identities apart.
  const int other = ::open((dir / "other").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ASSERT_GE(other, 0);
  const std::string identity = streamIdentity(file);
  EXPECT_TRUE(isJournalStream(file, identity.c_str()));
  // Near misses that a loose comparison would accept: for an identity of "5:77" the last three are
  // "5:77x", "5:77:1" and "5".
  for (const std::string& named :
       {streamIdentity(other), std::string(), std::string("journal"), identity + "x",
        identity + ":1", identity.substr(0, identity.find(':'))}) {
    SCOPED_TRACE(named);
    EXPECT_FALSE(isJournalStream(file, named.c_str()));
  }
  EXPECT_FALSE(isJournalStream(file, nullptr));
  ::close(file);
  ::close(other);
}

TEST(Console, UnderTheJournalEachLineStartsWithItsLevel) {
  useJournalPrefixes(true);
  testing::internal::CaptureStdout();
  printLine("Error open socket: wss://relay.pallumet.com:443/ws/", Severity::error);
  printLine("Printer 10.0.0.5:9100 not reachable, job kept for retry (1 waiting)",
            Severity::warning);
  printLine("Authentication OK");
  // A line break inside one text starts a new journal line, so the prefix has to be repeated after
  // it. Without a severity the level is <6>.
  printLine("Control panel:\n  http://127.0.0.1:40009/");
  {
    // Held lines keep their own severity: the batch writes one <6> and one <3>, not a single level
    // for both.
    ConsoleBatch batch;
    printLine("Sending data to 10.0.0.5:9100");
    printLine("Error: network printer not found 10.0.0.5:9100", Severity::error);
  }
  const std::string journal = testing::internal::GetCapturedStdout();
  // Switched off before the second capture below, which expects the bare line.
  useJournalPrefixes(false);
  EXPECT_EQ(journal, "<3>Error open socket: wss://relay.pallumet.com:443/ws/\n"
                     "<4>Printer 10.0.0.5:9100 not reachable, job kept for retry (1 waiting)\n"
                     "<6>Authentication OK\n"
                     "<6>Control panel:\n"
                     "<6>  http://127.0.0.1:40009/\n"
                     "<6>Sending data to 10.0.0.5:9100\n"
                     "<3>Error: network printer not found 10.0.0.5:9100\n");

  // Anywhere else the line is as it always was.
  testing::internal::CaptureStdout();
  printLine("Error open socket: wss://relay.pallumet.com:443/ws/", Severity::error);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error open socket: wss://relay.pallumet.com:443/ws/\n");
}

// The agent run by systemd with its output in the journal (JOURNAL_STREAM names its standard
// output), and the same with its output handed on elsewhere.
TEST(Console, TheAgentPrefixesItsLinesOnlyWhenItsOutputIsTheJournal) {
  TempDir dir;
  for (const bool journal : {true, false}) {
    SCOPED_TRACE(journal ? "journal" : "elsewhere");
    const std::string out_path = dir / (journal ? "journal" : "elsewhere");
    const int out = ::open(out_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    // "1:1" has the right form, and the test counts on it not being the identity of the output
    // file.
    const std::string variable =
        "JOURNAL_STREAM=" + (journal ? streamIdentity(out) : std::string("1:1"));
    std::vector<char*> environment{const_cast<char*>(variable.c_str()), nullptr};
    AgentCommand command({"ostrevan", "-x"});
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate refers to the same open file, so the identity taken from `out` also holds for
    // the child's standard output. Unlike `out`, it stays open across the exec.
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, command.path(), &actions, nullptr, command.argv(),
                            environment.data()),
              0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    const std::string printed = readFile(out_path);
    // Cut just before "Usage", so in the journal case the last "<6>" is the prefix of the usage
    // line itself and the one before it belongs to an empty line.
    const std::string first_lines = printed.substr(0, printed.find("Usage"));
    EXPECT_EQ(first_lines,
              journal ? "<3>Error: bad argument\n<6>\n<6>" : "Error: bad argument\n\n");
  }
}

} // namespace
