// Standard output through GoogleTest's capture; the log through a unique marker line.
#include "support/output_capture.hpp"

#include "shell/app_log.hpp"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <string_view>
#include <thread>

namespace {

// A separator at the very end adds no empty line, but one in the middle does: "a\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string> splitLines(const std::string& text, std::string_view separator) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find(separator, start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + separator.size();
  }
  return lines;
}

// Goes through the text once and never rescans what it wrote, so "&amp;lt;" becomes "&lt;" and not
// "<". An ampersand that starts none of these entities is copied as it is.
std::string unescapeHtml(std::string text) {
  static constexpr std::pair<std::string_view, char> entities[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&#34;", '"'}, {"&#39;", '\''}, {"&amp;", '&'}};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto& [entity, c] : entities) {
      if (text.compare(i, entity.size(), entity) == 0) {
        out += c;
        i += entity.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      out += text[i++];
    }
  }
  return out;
}

// "[YYYY-MM-DD hh:mm:ss] text" -> "text"
std::string withoutStamp(const std::string& line) {
  // Only the first "] " ends the stamp; a later one belongs to the text and stays.
  const std::size_t end = line.find("] ");
  return end == std::string::npos ? line : line.substr(end + 2);
}

} // namespace

OutputCapture::OutputCapture() {
  // Shared by all captures in the process, so a mark left in the log by an earlier capture never
  // matches a later one.
  static std::atomic<int> next_mark{0};
  mark_ = "--- test mark " + std::to_string(++next_mark) + " ---";
  app_log.add(mark_);
  testing::internal::CaptureStdout();
}

OutputCapture::~OutputCapture() {
  // GoogleTest allows one stdout capture at a time, so one that finish() did not end must be ended
  // here before another can start.
  if (capturing_) {
    testing::internal::GetCapturedStdout();
  }
}

// Reads the whole log again on each call and keeps what follows the mark. If the log no longer
// holds the mark, the result is empty.
std::vector<std::string> OutputCapture::loggedSinceMark() const {
  std::vector<std::string> logged;
  bool after_mark = false;
  for (const std::string& line : splitLines(app_log.getAllAsHTML(), "<br>")) {
    std::string text = unescapeHtml(withoutStamp(line));
    if (text == mark_) {
      after_mark = true;
      continue;
    }
    if (after_mark) {
      logged.push_back(std::move(text));
    }
  }
  return logged;
}

std::size_t OutputCapture::countLogged(const std::string& text) const {
  const std::vector<std::string> logged = loggedSinceMark();
  return static_cast<std::size_t>(std::count(logged.begin(), logged.end(), text));
}

bool OutputCapture::waitForLogged(const std::string& text, std::size_t count,
                                  std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Counts before looking at the clock, so lines already logged succeed even with a limit of zero.
  // More than `count` also passes.
  while (countLogged(text) < count) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

CapturedOutput OutputCapture::finish() {
  CapturedOutput out;
  // Tells the destructor that the capture is already taken.
  capturing_ = false;
  out.printed = splitLines(testing::internal::GetCapturedStdout(), "\n");
  out.logged = loggedSinceMark();
  return out;
}
