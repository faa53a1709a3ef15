// The limits a user reads about are the ones the agent runs with: each figure is read from the
// sentence of README.md or docs/ARCHITECTURE.md that states it and compared with the default the
// code runs with. A changed default must change the documents with it, and the other way round.
#include "link/ws_settings.hpp"
#include "panel/http_server.hpp"
#include "print/kept_jobs.hpp"
#include "print/network_printer.hpp"

#include <chrono>
#include <cstdint>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

namespace {

std::int64_t ms(std::chrono::milliseconds duration) {
  return duration.count();
}

// A document of the project with its line breaks and runs of blanks made single blanks, so that
// a sentence reads the same wherever the prose wraps.
std::string documentText(const std::string& relative_path) {
  std::ifstream in(std::string(OSTREVAN_SOURCE_DIR) + "/" + relative_path);
  std::ostringstream raw;
  raw << in.rdbuf();
  std::string text;
  for (const char c : raw.str()) {
    const bool blank = c == ' ' || c == '\n' || c == '\t';
    if (blank && (text.empty() || text.back() == ' ')) {
      continue;
    }
    text.push_back(blank ? ' ' : c);
  }
  return text;
}

// The number that `sentence` (a regular expression with one group around the figure) finds in
// the document; "1 024" reads as 1024. Empty when the document no longer says it.
std::optional<std::int64_t> statedFigure(const std::string& document, const std::string& sentence) {
  std::smatch found;
  if (!std::regex_search(document, found, std::regex(sentence))) {
    return std::nullopt;
  }
  std::string digits;
  for (const char c : found[1].str()) {
    if (c != ' ') {
      digits.push_back(c);
    }
  }
  return std::stoll(digits);
}

TEST(DefaultLimits, AreTheOnesTheDocumentsState) {
  const HttpServerSettings panel{};
  const WsSettings link{};
  const KeptJobs::Settings kept{};
  const NetworkPrinterLimits printer{};
  constexpr std::int64_t kSecond = 1000;
  constexpr std::int64_t kMinute = 60 * kSecond;
  constexpr std::int64_t kMegabyte = std::int64_t{1024} * 1024;
  const std::string readme = documentText("README.md");
  const std::string architecture = documentText("docs/ARCHITECTURE.md");
  struct Case {
    const std::string& document;
    std::string sentence; // the figure in parentheses
    std::int64_t unit;    // what one of the stated figure is worth in `actual`'s unit
    std::int64_t actual;
  };
  const Case cases[] = {
      {readme, R"((\d+) s to send a request's header)", kSecond, ms(panel.header_timeout)},
      {readme, R"((\d+) s for a body)", kSecond, ms(panel.body_timeout)},
      {readme, R"((\d+) s idle between requests)", kSecond, ms(panel.idle_timeout)},
      {readme, R"(at most (\d[\d ]*) connections)", 1,
       static_cast<std::int64_t>(panel.max_connections)},
      {readme, R"((\d+) MB of requests at once)", kMegabyte,
       static_cast<std::int64_t>(panel.request_budget)},
      {architecture, R"(at most (\d+) bytes a message)", 1,
       static_cast<std::int64_t>(link.max_message_bytes)},
      {architecture, R"(the open and its (\d+) s limit)", kSecond, ms(link.open_timeout)},
      {architecture, R"(the (\d+) s close wait)", kSecond, ms(link.close_wait)},
      {architecture, R"(a write that makes no progress for (\d+) s drops the connection)", kSecond,
       ms(link.write_stall_limit)},
      {architecture, R"(within the confirm limit \((\d+) s\))", kSecond, ms(printer.confirm)},
      {readme, R"(does not answer within (\d+) s)", kSecond, ms(printer.connect)},
      {readme, R"(for up to (\d+) minutes after the job arrived)", kMinute, ms(kept.max_age)},
      {readme, R"(at most (\d+) jobs and \d+ MB wait in all)", 1,
       static_cast<std::int64_t>(kept.max_jobs)},
      {readme, R"(at most \d+ jobs and (\d+) MB wait in all)", kMegabyte,
       static_cast<std::int64_t>(kept.max_bytes)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sentence);
    const std::optional<std::int64_t> stated = statedFigure(c.document, c.sentence);
    ASSERT_TRUE(stated) << "the document no longer states this figure";
    EXPECT_EQ(*stated * c.unit, c.actual);
  }
}

} // namespace
