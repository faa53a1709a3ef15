// The command line, driven through the built agent: texts, exit statuses and files written.
#include "default_conf_text.hpp"
#include "program_run.hpp"
#include "shell/app_log.hpp"
#include "shell/startup.hpp"
#include "temp_dir.hpp"

#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

namespace {

// Tests the command line in two ways. The table cases each run the agent as a separate program in
// a fresh temporary directory: files are prepared, the program runs, then its output, exit status
// and stderr are compared and the files left behind are checked. The remaining tests call help and
// startUp inside the test process with stdout captured, which also lets them look at the returned
// StartUp and at the conf_file_path and app_log globals. The expected texts are spelled out here
// byte for byte, so a change of wording or spacing in the agent has to be repeated here.
const std::string kUsage = "\n"
                           "Usage: ostrevan [ -c <file> | -r [<file>] | -v | -h ]\n"
                           "    -c <file>    Use this config file.\n"
                           "                 Defaults:\n"
                           "                     Linux:     /var/lib/ostrevan/conf.json\n"
                           "                                or local conf.json, if present\n"
                           "                     MacOS:     /Library/Application Support/"
                           "com.pallumet.ostrevan/conf.json\n"
                           "                                or /Users/<user>/Library/Application "
                           "Support/com.pallumet.ostrevan/conf.json\n"
                           "                     Windows:   "
                           "C:\\Users\\<user>\\AppData\\Local\\ostrevan\\conf.json\n"
                           "    -r [<file>]  Write an empty config file to config directory and "
                           "exit.\n"
                           "                 Creates a new file if it does not exists, else it "
                           "_OVERWRITES_ existing file.\n"
                           "    -v           Print program version and exit.\n"
                           "    -h           Print this help message.\n"
                           "\n";

// Expected only from starts that go on into the run. A missing file or a wrong suffix is reported
// without it, while a syntax error inside the file is reported after it, so these cases also pin
// the order of the checks.
const std::string kBanner = "Ostrevan v0.9.4\n------------------\n\n";
// Follows the banner on a plain start, but comes first in the output of a reset without a usable
// path, which prints no banner.
const std::string kLocalFound = "! Found local conf file, using it\n";
// No account, so the link never dials out, and a panel on a free loopback port: a start that
// goes on into the run stays on this machine and clashes with nothing.
const std::string kValidConf =
    R"({"ControlPanel": {"Host": "127.0.0.1", "Port": "0"}, "Lang": "fr"})";

struct CommandLineCase {
  // Becomes part of the gtest test name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  std::vector<std::string> args; // after the program name
  std::function<void(const TempDir&)> prepare;
  // The whole of stdout when the program exits by itself, only its beginning when normal_start is
  // set.
  std::string expected_out;
  // Compared only when normal_start is false; a normal start may also end by SIGINT.
  int expected_status;
  bool normal_start; // the run follows: its own lines may come after the expected ones
  // Runs after the program has ended and before the temporary directory goes away.
  std::function<void(const TempDir&)> check;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const CommandLineCase& c, std::ostream* os) {
  *os << c.name;
}

// Fills prepare or check where a case needs neither. Both are called unconditionally, and calling
// an empty std::function would throw.
void nothing(const TempDir&) {}

// The lambda keeps its own copies of name and text, because it runs in the test body long after
// this function has returned.
std::function<void(const TempDir&)> withFile(std::string name, std::string text) {
  return [name, text](const TempDir& dir) { writeFile(dir / name, text); };
}

// File names in the arguments are relative to the case's temporary directory. In the invalid JSON
// case the third line is two spaces, "Id" with its quotes in columns 3 to 6, a colon, a space, the
// 1 in column 9 and the stray x in column 10, which is the position the message must give.
std::vector<CommandLineCase> commandLineCases() {
  return {
      {"VersionOnly", {"-v"}, nothing, "0.9.4\n", 0, false, nothing},
      {"VersionIgnoresFurtherWords", {"-v", "extra", "-h"}, nothing, "0.9.4\n", 0, false, nothing},
      {"Help", {"-h"}, nothing, kUsage, 0, false, nothing},
      {"HelpIgnoresFurtherWords", {"-h", "extra"}, nothing, kUsage, 0, false, nothing},
      {"BadArgument", {"bad"}, nothing, "Error: bad argument\n" + kUsage, 1, false, nothing},
      {"OptionsAreCaseSensitive",
       {"-V"},
       nothing,
       "Error: bad argument\n" + kUsage,
       1,
       false,
       nothing},
      {"LongHelpIsNoOption",
       {"--help"},
       nothing,
       "Error: bad argument\n" + kUsage,
       1,
       false,
       nothing},
      {"OptionNotFirst",
       {"word", "-v"},
       nothing,
       "Error: bad argument\n" + kUsage,
       1,
       false,
       nothing},
      {"ConfWithoutPath",
       {"-c"},
       nothing,
       "Error: wrong number of arguments\n" + kUsage,
       1,
       false,
       nothing},
      {"ConfWithTwoPaths",
       {"-c", "a.json", "b.json"},
       withFile("a.json", kValidConf),
       "Error: wrong number of arguments\n" + kUsage,
       1,
       false,
       nothing},
      {"ConfMissingFile",
       {"-c", "missing.json"},
       nothing,
       "Error: reading conf file\n",
       1,
       false,
       nothing},
      {"ConfMissingFileIsCheckedBeforeSuffix",
       {"-c", "missing.txt"},
       nothing,
       "Error: reading conf file\n",
       1,
       false,
       nothing},
      {"ConfExistingFileWithoutJsonSuffix",
       {"-c", "conf.txt"},
       withFile("conf.txt", kValidConf),
       "Error: this conf file is not .json\n",
       1,
       false,
       nothing},
      {"ConfSuffixIsCaseSensitive",
       {"-c", "conf.JSON"},
       withFile("conf.JSON", kValidConf),
       "Error: this conf file is not .json\n",
       1,
       false,
       nothing},
      {"ConfWithInvalidJsonLoadsDefaults",
       {"-c", "bad.json"},
       withFile("bad.json", "{\n  \"Account\": \"acme\",\n  \"Id\": 1x\n}\n"),
       kBanner + "Error reading conf. Loading defaults.\n" +
           "bad.json: syntax error at line 3, column 10\n",
       0,
       true,
       nothing},
      {"ConfWithValidFile",
       {"-c", "good.json"},
       withFile("good.json", kValidConf),
       kBanner,
       0,
       true,
       nothing},
      {"FileNamedJustSuffixPasses",
       {"-c", ".json"},
       withFile(".json", kValidConf),
       kBanner,
       0,
       true,
       nothing},
      {"PlainStartFindsLocalConf",
       {},
       withFile("conf.json", kValidConf),
       kBanner + kLocalFound,
       0,
       true,
       nothing},
      {"PlainStartWithDirectoryNamedConf",
       {},
       [](const TempDir& dir) { std::filesystem::create_directory(dir / "conf.json"); },
       kBanner + kLocalFound + "Error reading conf. Loading defaults.\n" +
           "read ./conf.json: Is a directory\n",
       0,
       true,
       nothing},
      {"ResetWritesDefaults",
       {"-r", "x.json"},
       nothing,
       "Writing empty configuration file to x.json\n",
       0,
       false,
       [](const TempDir& dir) {
         EXPECT_EQ(readFile(dir / "x.json"), defaultConfText());
         // Read and write for the owner and nothing for anyone else; a conf file can hold an API
         // key.
         EXPECT_EQ(permissionBits(dir / "x.json"), 0600);
       }},
      {"ResetRefusesOtherSuffix",
       {"-r", "x.txt"},
       nothing,
       "Error: this conf file is not .json\n",
       1,
       false,
       [](const TempDir& dir) { EXPECT_FALSE(std::filesystem::exists(dir / "x.txt")); }},
      {"ResetIntoMissingDirectoryStillEndsWithZero",
       {"-r", "missing/x.json"},
       nothing,
       "Writing empty configuration file to missing/x.json\n"
       "open missing/x.json: No such file or directory\n",
       0,
       false,
       nothing},
      {"ResetWithoutPathOverwritesLocalConf",
       {"-r"},
       withFile("conf.json", kValidConf),
       kLocalFound + "Writing empty configuration file to ./conf.json\n",
       0,
       false,
       [](const TempDir& dir) { EXPECT_EQ(readFile(dir / "conf.json"), defaultConfText()); }},
      {"ResetWithTwoPathsIgnoresBoth",
       {"-r", "a.json", "b.json"},
       withFile("conf.json", kValidConf),
       kLocalFound + "Writing empty configuration file to ./conf.json\n",
       0,
       false,
       [](const TempDir& dir) {
         // Two words after -r count as no path at all: the local conf is reset, and neither named
         // file may appear.
         EXPECT_EQ(readFile(dir / "conf.json"), defaultConfText());
         EXPECT_FALSE(std::filesystem::exists(dir / "a.json"));
         EXPECT_FALSE(std::filesystem::exists(dir / "b.json"));
       }},
  };
}

class CommandLine : public testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLine, PrintsExactTextAndEndsWithStatus) {
  const CommandLineCase& c = GetParam();
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  c.prepare(dir);

  // The program name takes the first place as in any argv, so {"-c", "good.json"} is run as three
  // words.
  std::vector<std::string> args = {"ostrevan"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  // A normal start goes on into the run, which may keep serving: it is interrupted once
  // start-up has printed its part.
  ProgramRun run = runProgram(args, dir.path(), c.normal_start ? c.expected_out : "");
  // Stops here because output and status mean nothing if the program could not be run properly.
  ASSERT_EQ(run.failure, "");

  if (c.normal_start) {
    EXPECT_TRUE(run.out.starts_with(c.expected_out)) << run.out;
    // Ended by the run itself, or by the interrupt before the run set up its handler.
    EXPECT_TRUE(run.exit_status == 0 || run.signal == SIGINT)
        << "status " << run.exit_status << ", signal " << run.signal;
  } else {
    EXPECT_EQ(run.out, c.expected_out);
    EXPECT_EQ(run.exit_status, c.expected_status);
  }
  // Holds for failing cases too: error messages are expected on stdout, with stderr left empty.
  EXPECT_EQ(run.err, "");
  c.check(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLine, testing::ValuesIn(commandLineCases()),
                         [](const testing::TestParamInfo<CommandLineCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(Usage, PlatformLabelsAndPathsLineUp) {
  testing::internal::CaptureStdout();
  // A name other than the usual one shows that the usage line takes it from the argument.
  help("agent");
  std::string text = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(text.starts_with("\nUsage: agent [ -c <file>"));

  int label_lines = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    for (const char* label : {"Linux:", "MacOS:", "Windows:"}) {
      if (line.find(label) != std::string::npos) {
        ++label_lines;
        EXPECT_EQ(line.find(label), 21u) << line; // column 22
        // The paths start at offset 32 whatever the label's length: "Windows:" ends at 29 and
        // needs three spaces, "Linux:" ends at 27 and needs five.
        EXPECT_EQ(line.find_first_not_of(' ', 21 + std::strlen(label)), 32u) << line;
      }
    }
    if (line.find(" or ") != std::string::npos) {
      EXPECT_EQ(line.find_first_not_of(' '), 32u) << line; // column 33
    }
  }
  // Without this count the loop would pass on a text that had lost its labels.
  EXPECT_EQ(label_lines, 3);
}

// Started with no argument vector at all, the agent behaves as a plain start named "ostrevan".
TEST(StartUpWithoutArguments, ActsAsPlainStart) {
  TempDir dir;
  writeFile(dir / "conf.json", R"({"Account": "acme", "Id": "", "Lang": "de"})");
  // The working directory belongs to the whole process, so it is put back before the expectations,
  // and later tests don't start in a removed directory.
  const std::string previous_directory = std::filesystem::current_path().string();
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);

  testing::internal::CaptureStdout();
  StartUp start_up = startUp(0, nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(::chdir(previous_directory.c_str()), 0);

  EXPECT_EQ(out, kBanner + kLocalFound);
  // No exit status means that start-up finished and the run should follow.
  EXPECT_FALSE(start_up.exit_status.has_value());
  EXPECT_EQ(conf_file_path, "./conf.json");
  EXPECT_EQ(start_up.conf.Account, "acme");
  EXPECT_EQ(start_up.conf.Id, "1");
  EXPECT_EQ(start_up.conf.Lang, "de");
}

// A file that decodes only partly: the account read before the failure survives the defaults.
TEST(StartUpWithBadConf, KeepsDecodedAccountAndLogsTheFailure) {
  TempDir dir;
  const std::string path = dir / "conf.json";
  // Decoding stops at Id, which is a number instead of a string, after Account has been read and
  // before Auth is reached.
  writeFile(path, R"({"Account": "acme", "Id": 7, "Auth": {"User": "u", "API_key": "k"}})");
  const char* argv[] = {"ostrevan", "-c", path.c_str()};

  testing::internal::CaptureStdout();
  // The array has no closing null pointer, so the count must match its three entries exactly.
  StartUp start_up = startUp(3, argv);
  std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(out, kBanner + "Error reading conf. Loading defaults.\n" + path +
                     ": \"Id\": expected a string, got a number\n");
  ASSERT_FALSE(start_up.exit_status.has_value());
  // Only the account is set before the defaults are applied. Comparing whole Config objects
  // therefore also shows that the user and key from Auth were not taken over.
  Config expected;
  expected.Account = "acme";
  expected.loadDefaults();
  EXPECT_EQ(start_up.conf, expected);
  EXPECT_EQ(conf_file_path, path);
  // The search starts at the closing bracket, so whatever the log puts before the message need not
  // be known.
  EXPECT_NE(app_log.getAllAsHTML().find("] Error reading conf. Loading defaults.<br>"),
            std::string::npos);
}

} // namespace
