// What callgrind counted in one run of the agent: the total user-space instructions, and each
// function's own instructions (its self cost), read from callgrind's output file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

struct CallgrindProfile {
  std::int64_t total = 0;                       // instructions executed (Ir), all threads
  std::map<std::string, std::int64_t> by_self;  // function name -> its own instructions
  std::map<std::string, std::string> object_of; // function name -> its binary or library
};

// The profile in `text` (a callgrind.out file), or nothing when it holds no Ir counts.
std::optional<CallgrindProfile> parseCallgrind(const std::string& text);

// Where the instructions of the road of a job go, by function name and the binary it lies in.
enum class CostGroup { memcpy, memset, json, base64, other };
CostGroup costGroupOf(const std::string& function, const std::string& object);
