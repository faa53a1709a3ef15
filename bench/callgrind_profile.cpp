// Reads callgrind's output format: name compression ("fn=(12) name", then "fn=(12)"), cost lines
// of position columns followed by event counts, and the inclusive cost of a call (the line after
// "calls="), which belongs to the callee and is left out of the caller's self cost.
#include "callgrind_profile.hpp"

#include <charconv>
#include <sstream>
#include <string_view>
#include <vector>

namespace {

// "(12) name" defines id 12, "(12)" refers to it; a plain name is used as it stands.
std::string resolveName(std::string_view symbol, std::map<std::string, std::string>& names) {
  if (symbol.empty() || symbol.front() != '(') {
    return std::string(symbol);
  }
  const std::size_t close = symbol.find(')');
  if (close == std::string_view::npos) {
    return std::string(symbol);
  }
  const std::string id(symbol.substr(1, close - 1));
  std::string_view rest = symbol.substr(close + 1);
  if (!rest.empty() && rest.front() == ' ') {
    rest.remove_prefix(1);
  }
  if (!rest.empty()) {
    names[id] = std::string(rest);
  }
  return names[id];
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t start = line.find_first_not_of(' ', at);
    if (start == std::string_view::npos) {
      break;
    }
    const std::size_t stop = std::min(line.find(' ', start), line.size());
    out.push_back(line.substr(start, stop - start));
    at = stop;
  }
  return out;
}

std::int64_t number(std::string_view text) {
  std::int64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// The part of a demangled name before its parameter list, so that a function of ours that
// takes a boost::json value is not counted as the parser's.
// "(anonymous namespace)::" is part of the name, not a parameter list.
std::string_view qualifiedPart(std::string_view function) {
  constexpr std::string_view anonymous = "(anonymous namespace)";
  std::size_t at = 0;
  for (;;) {
    at = function.find('(', at);
    if (at == std::string_view::npos || function.substr(at, anonymous.size()) != anonymous) {
      return function.substr(0, at);
    }
    at += anonymous.size();
  }
}

} // namespace

std::optional<CallgrindProfile> parseCallgrind(const std::string& text) {
  CallgrindProfile profile;
  std::map<std::string, std::string> function_names;
  std::size_t position_columns = 1;
  std::size_t ir_column = 0; // among the event columns
  bool saw_events = false;
  bool next_is_call_cost = false;
  std::int64_t summed = 0;
  std::string current;
  std::string current_object;
  std::map<std::string, std::string> object_names;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) {
      continue;
    }
    const char first = line.front();
    const bool cost_line =
        (first >= '0' && first <= '9') || first == '+' || first == '-' || first == '*';
    if (cost_line) {
      const auto fields = words(line);
      if (next_is_call_cost) {
        next_is_call_cost = false; // inclusive cost of a call: the callee's, not ours
        continue;
      }
      if (fields.size() > position_columns + ir_column) {
        const std::int64_t ir = number(fields[position_columns + ir_column]);
        profile.by_self[current] += ir;
        summed += ir;
      }
      continue;
    }
    next_is_call_cost = false;
    const std::string_view view(line);
    if (view.starts_with("fn=")) {
      current = resolveName(view.substr(3), function_names);
      profile.object_of.emplace(current, current_object);
    } else if (view.starts_with("ob=")) {
      current_object = resolveName(view.substr(3), object_names);
    } else if (view.starts_with("cob=")) {
      resolveName(view.substr(4), object_names);
    } else if (view.starts_with("cfn=") || view.starts_with("cfnc=")) {
      // Defines names too: a later "fn=(id)" may refer to one first seen as a callee.
      resolveName(view.substr(view.find('=') + 1), function_names);
    } else if (view.starts_with("calls=")) {
      next_is_call_cost = true;
    } else if (view.starts_with("positions:")) {
      position_columns = words(view.substr(10)).size();
    } else if (view.starts_with("events:")) {
      const auto events = words(view.substr(7));
      for (std::size_t k = 0; k < events.size(); ++k) {
        if (events[k] == "Ir") {
          ir_column = k;
          saw_events = true;
        }
      }
    } else if (view.starts_with("totals:") || view.starts_with("summary:")) {
      const auto fields = words(view.substr(view.find(':') + 1));
      if (fields.size() > ir_column) {
        profile.total = number(fields[ir_column]);
      }
    }
  }
  if (!saw_events) {
    return std::nullopt;
  }
  if (profile.total == 0) {
    profile.total = summed;
  }
  return profile;
}

CostGroup costGroupOf(const std::string& function, const std::string& object) {
  const std::string_view name = qualifiedPart(function);
  if (name.find("memcpy") != std::string_view::npos ||
      name.find("memmove") != std::string_view::npos) {
    return CostGroup::memcpy;
  }
  if (name.find("memset") != std::string_view::npos) {
    return CostGroup::memset;
  }
  // Debian's libboost_json exports few names: its parser's functions show as addresses.
  if (name.find("boost::json::") != std::string_view::npos ||
      object.find("libboost_json") != std::string::npos) {
    return CostGroup::json;
  }
  if (name.find("Base64") != std::string_view::npos ||
      name.find("decodeBlocks") != std::string_view::npos) {
    return CostGroup::base64;
  }
  return CostGroup::other;
}
