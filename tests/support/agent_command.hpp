// The command line that starts the built agent from a test. In a cross build the kernel here
// cannot run the target's programs: the agent then runs under the same user-mode emulator as the
// tests themselves.
#pragma once

#include <string>
#include <vector>

class AgentCommand {
public:
  // `args` starts with the program name the agent is to see. Build it before a fork: the child
  // of a test with threads may only exec.
  explicit AgentCommand(const std::vector<std::string>& args) {
    const std::string emulator = OSTREVAN_EMULATOR;
    if (emulator.empty()) {
      path_ = OSTREVAN_BINARY;
      words_ = args;
    } else {
      // qemu's -0 hands the agent the program name.
      path_ = emulator;
      words_ = {emulator, "-0", args.empty() ? OSTREVAN_BINARY : args[0], OSTREVAN_BINARY};
      if (!args.empty()) {
        words_.insert(words_.end(), args.begin() + 1, args.end());
      }
    }
    for (std::string& word : words_) {
      argv_.push_back(word.data());
    }
    argv_.push_back(nullptr);
  }
  AgentCommand(const AgentCommand&) = delete;
  AgentCommand& operator=(const AgentCommand&) = delete;

  const char* path() const { return path_.c_str(); }
  char* const* argv() const { return argv_.data(); }

private:
  std::string path_;
  std::vector<std::string> words_;
  std::vector<char*> argv_;
};
