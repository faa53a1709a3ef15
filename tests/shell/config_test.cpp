// conf.json: decoding rules, the written text, all-or-nothing saves, and the record operations.
#include "default_conf_text.hpp"
#include "shell/app_log.hpp"
#include "shell/config.hpp"
#include "temp_dir.hpp"

#include <atomic>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

// Sets each field to a non-empty value, and apart from the relay host each one visibly differs
// from the defaults that DefaultsKeepTheAccount spells out. A field that is dropped, skipped or
// wrongly reset therefore shows up when whole records are compared.
Config fullConfig() {
  Config conf;
  conf.Server = {"relay.example", "8443", "no"};
  conf.Account = "acme";
  conf.Id = "42";
  conf.ControlPanel = {"0.0.0.0", "40010"};
  conf.Auth = {"alice", "s3cret"};
  conf.Lang = "fr";
  return conf;
}

// Only the fields named; the rest stay empty.
Config withFields(std::function<void(Config&)> set) {
  Config conf;
  set(conf);
  return conf;
}

// One input for decodeConfig with both of its results. The record is checked for failing inputs
// too, because a value of the wrong kind still leaves the other fields decoded, while a syntax
// error must leave the record empty.
struct DecodeCase {
  const char* name;
  std::string text;
  std::string expected_error; // empty for success
  Config expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<DecodeCase> decodeCases() {
  return {
      {"AllFieldsExactKeys",
       R"({"Server": {"Host": "relay.example", "Port": "8443", "Secure": "no"},
           "Account": "acme", "Id": "42",
           "ControlPanel": {"Host": "0.0.0.0", "Port": "40010"},
           "Auth": {"User": "alice", "API_key": "s3cret"}, "Lang": "fr"})",
       "", fullConfig()},
      {"KeysInAnyLetterCase",
       R"({"server": {"HOST": "relay.example", "port": "8443", "secure": "no"},
           "account": "acme", "id": "42",
           "controlpanel": {"host": "0.0.0.0", "PORT": "40010"},
           "AUTH": {"user": "alice", "api_KEY": "s3cret"}, "lang": "fr"})",
       "", fullConfig()},
      {"LaterMemberWins", R"({"Account": "first", "account": "second"})", "",
       withFields([](Config& c) { c.Account = "second", c.Id = "1", c.Lang = "en"; })},
      {"NullLeavesFieldAsItWas", R"({"Account": "acme", "account": null, "Server": null})", "",
       withFields([](Config& c) { c.Account = "acme", c.Id = "1", c.Lang = "en"; })},
      {"GroupsSeenTwiceAreMerged", R"({"Server": {"Host": "h"}, "server": {"Port": "1"}})", "",
       withFields([](Config& c) {
         // Secure stays empty although the group was given: only Id and Lang are filled in when
         // absent. Both halves of the group survive, so the second "server" must not reset Host.
         c.Server = {"h", "1", ""}, c.Id = "1", c.Lang = "en";
       })},
      {"UnknownKeysIgnoredAtEveryLevel",
       R"({"Extra": {"x": [1]}, "Server": {"Host": "h", "Bogus": 5}, "Auth": {"Token": true},
           "ControlPanel": {"Colour": null}, "Account": "acme"})",
       "", withFields([](Config& c) {
         // Bogus and Token hold a number and a boolean, which would be errors under a known key;
         // under an unknown one the value's kind does not matter.
         c.Server.Host = "h", c.Account = "acme", c.Id = "1", c.Lang = "en";
       })},
      {"EmptyIdAndLangTakeDefaults", R"({"Id": "", "Lang": ""})", "",
       withFields([](Config& c) { c.Id = "1", c.Lang = "en"; })},
      {"OtherLanguageKept", R"({"Lang": "de"})", "",
       withFields([](Config& c) { c.Id = "1", c.Lang = "de"; })},
      {"EscapesAndAccentsDecoded", R"({"Auth": {"API_key": "a\u0026b\u003c"}, "Account": "Café"})",
       "", withFields([](Config& c) {
         c.Auth.API_key = "a&b<", c.Account = "Caf\xC3\xA9", c.Id = "1", c.Lang = "en";
       })},
      {"NumberForTextFailsButOthersDecoded", R"({"Account": "acme", "Id": 7, "Lang": "fr"})",
       R"("Id": expected a string, got a number)",
       withFields([](Config& c) { c.Account = "acme", c.Lang = "fr"; })},
      {"TextForGroupFails", R"({"Server": "relay", "Account": "acme"})",
       R"("Server": expected an object, got a string)",
       withFields([](Config& c) { c.Account = "acme"; })},
      {"WrongKindInsideGroupNamesThePath", R"({"Auth": {"User": true, "API_key": "k"}})",
       R"("Auth.User": expected a string, got a boolean)",
       withFields([](Config& c) { c.Auth.API_key = "k"; })},
      {"FirstErrorIsReported", R"({"lang": [], "Id": {}, "Account": "acme"})",
       R"("lang": expected a string, got an array)",
       withFields([](Config& c) { c.Account = "acme"; })},
      {"EmptyText", "", "incomplete JSON at line 1, column 1", Config{}},
      {"MissingBraceSetsNothing", "{\"Account\": \"acme\"", "incomplete JSON at line 1, column 19",
       Config{}},
      {"TextAfterObjectSetsNothing", "{\"Account\": \"acme\"}\n x",
       "extra data at line 2, column 2", Config{}},
      {"SyntaxErrorPosition", "{\n  \"Account\": \"acme\",\n  \"Id\" 1\n}",
       "syntax error at line 3, column 8", Config{}},
      {"InvalidUtf8", "{\"Account\": \"\xFF\"}", "syntax error at line 1, column 14", Config{}},
      {"TopLevelMustBeObject", R"(["Account", "acme"])",
       "expected an object at the top level, got an array", Config{}},
  };
}

class Decoding : public testing::TestWithParam<DecodeCase> {};

// Compares the error and the record separately, so a case fails if decoding reports the right
// error but fills in too much or too little. The encoded record is printed only to make a mismatch
// readable.
TEST_P(Decoding, FillsRecordAndReportsFirstError) {
  const DecodeCase& c = GetParam();
  ReadConfResult result = decodeConfig(c.text);
  EXPECT_EQ(result.error, c.expected_error);
  EXPECT_EQ(result.conf, c.expected) << encodeConfig(result.conf);
}

INSTANTIATE_TEST_SUITE_P(Cases, Decoding, testing::ValuesIn(decodeCases()),
                         [](const testing::TestParamInfo<DecodeCase>& info) {
                           // GoogleTest builds the test's name from this, so case names must be
                           // unique and hold only letters, digits and underscores.
                           return std::string(info.param.name);
                         });

TEST(ReadConf, ErrorsNameThePathAndTheCause) {
  TempDir dir;
  conf_file_path = dir / "conf.json";
  ReadConfResult missing = readConf();
  EXPECT_EQ(missing.error, "open " + conf_file_path + ": No such file or directory");
  // A file that cannot be opened gives an empty record, not the defaults.
  EXPECT_EQ(missing.conf, Config{});

  // On Linux a directory can be opened for reading and only the read fails, which is why this
  // error starts with "read" where the missing file's starts with "open".
  std::filesystem::create_directory(conf_file_path);
  EXPECT_EQ(readConf().error, "read " + conf_file_path + ": Is a directory");
  std::filesystem::remove(conf_file_path);

  writeFile(conf_file_path, "{\"Account\": \"acme\", \"Id\": 5}");
  ReadConfResult wrong_kind = readConf();
  // The decoder's own message follows the path, and Account, decoded before the bad Id, is still
  // returned along with the error.
  EXPECT_EQ(wrong_kind.error, conf_file_path + ": \"Id\": expected a string, got a number");
  EXPECT_EQ(wrong_kind.conf.Account, "acme");

  writeFile(conf_file_path, "{\"Account\": \"acme\"}");
  ReadConfResult good = readConf();
  EXPECT_TRUE(good.ok()) << good.error;
  EXPECT_EQ(good.conf.Account, "acme");
}

TEST(EncodeConfig, DefaultsGiveTheReferenceText) {
  Config conf;
  conf.loadDefaults();
  EXPECT_EQ(encodeConfig(conf), defaultConfText());
}

TEST(EncodeConfig, EscapesWhatIsUnsafeInPagesAndKeepsAccents) {
  Config conf = fullConfig();
  conf.Auth.API_key = "a&b<c>d\xE2\x80\xA8"
                      "e\xE2\x80\xA9\x01\n\"\\";
  conf.Account = "Soci\xC3\xA9t\xC3\xA9";
  std::string text = encodeConfig(conf);
  EXPECT_NE(text.find(R"("API_key": "a\u0026b\u003cc\u003ed\u2028e\u2029\u0001\n\"\\")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"Account\": \"Soci\xC3\xA9t\xC3\xA9\""), std::string::npos) << text;

  // Decoding must undo every escape exactly. Id and Lang are non-empty here, so the decoder's
  // defaults cannot hide a difference.
  ReadConfResult back = decodeConfig(text);
  EXPECT_TRUE(back.ok()) << back.error;
  EXPECT_EQ(back.conf, conf);
}

// Points the global conf_file_path into a fresh temporary directory for each test, since writeConf
// and readConf take their path from there. The path is not restored afterwards, so a test outside
// this fixture has to set its own.
class WriteConf : public testing::Test {
protected:
  void SetUp() override { conf_file_path = dir / "conf.json"; }

  // Everything in the directory but the configuration file: leftovers of a failed save.
  std::vector<std::string> strayFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (entry.path().filename() != "conf.json") {
        names.push_back(entry.path().filename().string());
      }
    }
    return names;
  }

  TempDir dir;
};

TEST_F(WriteConf, NewFileIsPrivateAndReadsBack) {
  ASSERT_TRUE(writeConf(fullConfig()));
  EXPECT_EQ(permissionBits(conf_file_path), 0600);
  ReadConfResult back = readConf();
  EXPECT_TRUE(back.ok()) << back.error;
  EXPECT_EQ(back.conf, fullConfig());
  EXPECT_TRUE(strayFiles().empty());
}

TEST_F(WriteConf, ExistingFileKeepsItsPermissionBits) {
  writeFile(conf_file_path, "old");
  ASSERT_EQ(::chmod(conf_file_path.c_str(), 0640), 0);
  ASSERT_TRUE(writeConf(fullConfig()));
  EXPECT_EQ(permissionBits(conf_file_path), 0640);
  EXPECT_EQ(readFile(conf_file_path), encodeConfig(fullConfig()));
}

TEST_F(WriteConf, MissingDirectoryFailsWithTheReason) {
  // Replaces the fixture's path with one whose parent directory does not exist, so the save
  // already fails at opening its new file.
  conf_file_path = dir / "missing/conf.json";
  testing::internal::CaptureStdout();
  EXPECT_FALSE(writeConf(fullConfig()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "open " + conf_file_path + ": No such file or directory\n");
}

TEST_F(WriteConf, DirectoryInTheWayIsLeftAlone) {
  std::filesystem::create_directory(conf_file_path);
  writeFile(dir / "conf.json/inside", "keep");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(writeConf(fullConfig()));
  // The failing step is the rename, the point where the new text would take the old one's place.
  // The check for stray files below shows that the new file is removed after such a late failure.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "rename " + conf_file_path + ": Is a directory\n");
  EXPECT_EQ(readFile(dir / "conf.json/inside"), "keep");
  EXPECT_TRUE(strayFiles().empty());
}

// A write that fails half way (here: the file size limit) must not cost the old file.
TEST_F(WriteConf, FailedWriteLeavesOldFileIntact) {
  const std::string old_text = encodeConfig(fullConfig());
  // Has to be written before the limit is lowered, as this text is itself longer than 64 bytes.
  writeFile(conf_file_path, old_text);
  Config bigger = fullConfig();
  bigger.Auth.API_key = std::string(4096, 'k');

  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  // By default SIGXFSZ ends the process. With the signal ignored, the write past the limit fails
  // with EFBIG instead, which gives the "File too large" text expected below.
  auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = previous;
  // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
  // soft one again afterwards.
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  testing::internal::CaptureStdout();
  bool saved = writeConf(bigger);
  std::string printed = testing::internal::GetCapturedStdout();
  ::setrlimit(RLIMIT_FSIZE, &previous);
  // Limit and handler are put back before the expectations, so a failed check cannot leave the
  // rest of the test program under the 64-byte limit.
  std::signal(SIGXFSZ, previous_handler);

  EXPECT_FALSE(saved);
  EXPECT_EQ(printed, "write " + conf_file_path + ": File too large\n");
  EXPECT_EQ(readFile(conf_file_path), old_text);
  EXPECT_TRUE(strayFiles().empty());
}

TEST_F(WriteConf, DeletedFileIsRecreatedPrivate) {
  writeFile(conf_file_path, "{}");
  ASSERT_EQ(::chmod(conf_file_path.c_str(), 0644), 0);
  // The 0644 set above goes away with the file: the permission bits come from a file present at
  // the time of the save, and without one the new file gets 0600.
  std::filesystem::remove(conf_file_path);
  ASSERT_TRUE(writeConf(fullConfig()));
  EXPECT_EQ(permissionBits(conf_file_path), 0600);
}

// Reads racing with saves always see one whole file or the other, never an empty or cut one.
TEST_F(WriteConf, ReadsNeverSeeASaveHalfDone) {
  Config first = fullConfig();
  Config second = fullConfig();
  // Makes the two files very different in length, so a cut or mixed file would either fail to
  // decode or match neither record.
  second.Account = std::string(20000, 'a');
  ASSERT_TRUE(writeConf(first));

  std::atomic<bool> done = false;
  // Alternates between the records, starting with the second: even rounds write it, odd rounds
  // write the first. The reader loops until the last of the 60 saves has returned.
  std::thread saver([&] {
    for (int i = 0; i < 60; ++i) {
      writeConf(i % 2 == 0 ? second : first);
    }
    done = true;
  });
  int bad_reads = 0;
  while (!done) {
    ReadConfResult read = readConf();
    // A read counts as bad if it fails or if its record equals neither version; which of the two
    // it sees depends on timing and does not matter.
    if (!read.ok() || !(read.conf == first || read.conf == second)) {
      ++bad_reads;
    }
  }
  saver.join();
  EXPECT_EQ(bad_reads, 0);
}

// Starts from a record with every field filled, so the empty User and API_key prove that the
// defaults clear old credentials rather than skip them.
TEST(ConfigRecord, DefaultsKeepTheAccount) {
  Config conf = fullConfig();
  conf.loadDefaults();
  EXPECT_EQ(conf.Account, "acme");
  EXPECT_EQ(conf.Server.Host, kDefaultRelayHost);
  EXPECT_EQ(conf.Server.Port, "443");
  EXPECT_EQ(conf.Server.Secure, "yes");
  EXPECT_EQ(conf.Id, "1");
  EXPECT_EQ(conf.ControlPanel.Host, "127.0.0.1");
  EXPECT_EQ(conf.ControlPanel.Port, "40009");
  EXPECT_EQ(conf.Auth.User, "");
  EXPECT_EQ(conf.Auth.API_key, "");
  EXPECT_EQ(conf.Lang, "en");
}

TEST(ConfigRecord, LoadTakesAllButTheAccount) {
  Config live;
  live.Account = "mine";
  Config other = fullConfig();
  live.load(other);
  EXPECT_EQ(live.Account, "mine");
  // With the account made equal, one comparison of whole records covers all the fields that load
  // must have copied.
  other.Account = "mine";
  EXPECT_EQ(live, other);
}

TEST(ConfigRecord, AccountCountsForEquality) {
  Config other = fullConfig();
  other.Account = "other";
  EXPECT_NE(fullConfig(), other);
}

// getConfDir looks for conf.json in the working directory, so each test runs inside an empty
// temporary one. The working directory belongs to the whole process; TearDown goes back before the
// fixture's members, and with them the temporary directory, are destroyed.
class ConfDir : public testing::Test {
protected:
  void SetUp() override {
    previous_directory = std::filesystem::current_path().string();
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(::chdir(previous_directory.c_str()), 0); }

  TempDir dir;
  std::string previous_directory;
};

TEST_F(ConfDir, NoLocalFileSelectsSystemPathSilently) {
  testing::internal::CaptureStdout();
  getConfDir();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(conf_file_path, "/var/lib/ostrevan/conf.json");
}

TEST_F(ConfDir, AnythingNamedConfJsonIsTakenAndAnnounced) {
  // A directory is enough to be chosen: the lookup goes by the name alone, and a wrong kind of
  // entry only shows when the file is read.
  std::filesystem::create_directory("conf.json");
  testing::internal::CaptureStdout();
  getConfDir();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "! Found local conf file, using it\n");
  EXPECT_EQ(conf_file_path, "./conf.json");
  // The same message must also reach the application log, without the line feed. It is searched
  // for rather than compared whole, because the log is global and each line starts with a time
  // stamp.
  EXPECT_NE(app_log.getAllAsHTML().find("] ! Found local conf file, using it<br>"),
            std::string::npos);
}

} // namespace
