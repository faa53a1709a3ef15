// Start-up: the command line, the usage text, the banner and reading the configuration.
#include "shell/startup.hpp"

#include "build_info.hpp"
#include "shell/console.hpp"
#include "shell/print_and_log.hpp"

#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace {

// A plain suffix test on the path as typed: ".json" itself passes, ".JSON" does not.
bool hasJsonSuffix(std::string_view path) {
  return path.ends_with(".json");
}

bool pathExists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

StartUp exitWith(int status) {
  StartUp result;
  result.exit_status = status;
  return result;
}

// "-r": writes a fresh configuration and ends; a failed write has already printed its reason.
StartUp writeFreshConfig(const std::vector<std::string>& args) {
  if (args.size() == 3) {
    conf_file_path = args[2];
    if (!hasJsonSuffix(conf_file_path)) {
      printLine("Error: this conf file is not .json", Severity::error);
      return exitWith(1);
    }
  } else {
    getConfDir();
  }
  printLine("Writing empty configuration file to " + conf_file_path);
  Config fresh;
  fresh.loadDefaults();
  writeConf(fresh);
  return exitWith(0);
}

} // namespace

void help(const char* program_name) {
  printLine("");
  printLine(std::string("Usage: ") + program_name + " [ -c <file> | -r [<file>] | -v | -h ]");
  printLine("    -c <file>    Use this config file.");
  printLine("                 Defaults:");
  printLine("                     Linux:     /var/lib/ostrevan/conf.json");
  printLine("                                or local conf.json, if present");
  printLine("                     MacOS:     /Library/Application Support/"
            "com.pallumet.ostrevan/conf.json");
  printLine("                                or /Users/<user>/Library/Application Support/"
            "com.pallumet.ostrevan/conf.json");
  printLine(R"(                     Windows:   C:\Users\<user>\AppData\Local\ostrevan\conf.json)");
  printLine("    -r [<file>]  Write an empty config file to config directory and exit.");
  printLine("                 Creates a new file if it does not exists, else it _OVERWRITES_ "
            "existing file.");
  printLine("    -v           Print program version and exit.");
  printLine("    -h           Print this help message.");
  printLine("");
}

StartUp startUp(int argc, const char* const* argv) {
  // The log needs no step here: app_log is built with its 250 slots before main runs, so path
  // resolution can already write to it.

  // Without even a program name, behave as if started plainly as "ostrevan".
  std::vector<std::string> args;
  if (argc <= 0 || argv == nullptr || argv[0] == nullptr) {
    args.emplace_back("ostrevan");
  } else {
    for (int i = 0; i < argc && argv[i] != nullptr; ++i) {
      args.emplace_back(argv[i]);
    }
  }
  const char* program_name = args[0].c_str();

  bool conf_path_changed = false;
  if (args.size() > 1) {
    const std::string& option = args[1];
    if (option == "-v") {
      printLine(kVersion);
      return exitWith(0);
    }
    if (option == "-h") {
      help(program_name);
      return exitWith(0);
    }
    if (option == "-r") {
      return writeFreshConfig(args);
    }
    if (option != "-c") {
      printLine("Error: bad argument", Severity::error);
      help(program_name);
      return exitWith(1);
    }
    if (args.size() != 3) {
      printLine("Error: wrong number of arguments", Severity::error);
      help(program_name);
      return exitWith(1);
    }
    // Existence first: a missing file without the suffix still reads as a missing file.
    if (!pathExists(args[2])) {
      printLine("Error: reading conf file", Severity::error);
      return exitWith(1);
    }
    if (!hasJsonSuffix(args[2])) {
      printLine("Error: this conf file is not .json", Severity::error);
      return exitWith(1);
    }
    conf_file_path = args[2];
    conf_path_changed = true;
  }

  printLine(std::string("Ostrevan v") + kVersion);
  printLine("------------------");
  printLine("");

  if (!conf_path_changed) {
    getConfDir();
  }

  ReadConfResult read = readConf();
  StartUp result;
  result.conf = std::move(read.conf);
  if (!read.ok()) {
    printAndLog("Error reading conf. Loading defaults.", Severity::error);
    printLine(read.error, Severity::error);
    // Whatever was decoded before the failure stays only in Account; every other field resets.
    result.conf.loadDefaults();
  }
  return result;
}
