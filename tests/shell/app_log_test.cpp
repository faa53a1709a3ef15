// The application log ring: stamping, wrapping, rendering oldest first, escaping.
#include "shell/app_log.hpp"
#include "shell/html_escape.hpp"

#include <chrono>
#include <ctime>
#include <gtest/gtest.h>
#include <regex>
#include <thread>

namespace {

// The rendered lines, each without its "<br>"; fails the test when a line lacks it.
std::vector<std::string> renderedLines(const AppLog& log) {
  std::string html = log.getAllAsHTML();
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < html.size()) {
    size_t end = html.find("<br>", start);
    EXPECT_NE(end, std::string::npos) << "text after the last <br>: " << html.substr(start);
    if (end == std::string::npos) {
      break;
    }
    lines.push_back(html.substr(start, end - start));
    start = end + 4;
  }
  return lines;
}

// The text after "[stamp] ", or the whole line when it has no well-formed stamp.
std::string textOf(const std::string& line) {
  static const std::regex stamped(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] ([\s\S]*)$)");
  std::smatch match;
  if (!std::regex_match(line, match, stamped)) {
    return "unstamped: " + line;
  }
  return match[1];
}

std::string stampNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "[%Y-%m-%d %H:%M:%S] ", &local);
  return text;
}

TEST(AppLog, EmptyLogRendersAsEmptyText) {
  AppLog log(250);
  EXPECT_EQ(log.getAllAsHTML(), "");
}

TEST(AppLog, LinesCarryTheLocalTimeAndComeOutOldestFirst) {
  AppLog log(250);
  std::string before = stampNow();
  log.add("one");
  log.add("");
  log.add("three\nwith a line feed");
  std::string after = stampNow();

  std::vector<std::string> lines = renderedLines(log);
  ASSERT_EQ(lines.size(), 3u);
  const std::string stamp = lines[0].substr(0, before.size());
  EXPECT_TRUE(stamp == before || stamp == after) << lines[0];
  EXPECT_EQ(textOf(lines[0]), "one");
  EXPECT_EQ(textOf(lines[1]), ""); // an empty text still makes a line: "[stamp] "
  EXPECT_EQ(textOf(lines[2]), "three\nwith a line feed");
}

// The stamp's text is made once a second: a line of the next second has that second's stamp.
TEST(AppLog, ALineOfTheNextSecondCarriesItsOwnStamp) {
  AppLog log(250);
  log.add("first");
  const std::time_t first = std::time(nullptr); // the line's second, or a later one
  // Until the clock's next second, and no longer: time() reads a clock that may lag the precise
  // one by a tick (at most 10 ms).
  std::this_thread::sleep_until(std::chrono::system_clock::from_time_t(first + 1) +
                                std::chrono::milliseconds(20));
  ASSERT_NE(std::time(nullptr), first);
  const std::string before = stampNow();
  log.add("next");
  const std::string after = stampNow();
  const std::vector<std::string> lines = renderedLines(log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].substr(0, before.size()), lines[1].substr(0, before.size()));
  const std::string stamp = lines[1].substr(0, before.size());
  EXPECT_TRUE(stamp == before || stamp == after) << lines[1] << " against " << before;
}

TEST(AppLog, RingDropsOldestLines) {
  struct Case {
    int additions;
    int first_kept;
  };
  for (Case c : {Case{250, 1}, Case{251, 2}, Case{500, 251}, Case{501, 252}}) {
    AppLog log(250);
    for (int i = 1; i <= c.additions; ++i) {
      log.add("line " + std::to_string(i));
    }
    std::vector<std::string> lines = renderedLines(log);
    ASSERT_EQ(lines.size(), 250u) << c.additions << " additions";
    for (int i = 0; i < 250; ++i) {
      ASSERT_EQ(textOf(lines[i]), "line " + std::to_string(c.first_kept + i))
          << c.additions << " additions";
    }
  }
}

TEST(AppLog, SingleSlotKeepsLastLine) {
  AppLog log(1);
  log.add("a");
  log.add("b");
  std::vector<std::string> lines = renderedLines(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(textOf(lines[0]), "b");
}

TEST(AppLog, MarkupInLinesIsShownAsText) {
  AppLog log(250);
  log.add("<b>bold</b> & \"quoted\" 'single'");
  std::string html = log.getAllAsHTML();
  EXPECT_TRUE(
      html.ends_with("] &lt;b&gt;bold&lt;/b&gt; &amp; &#34;quoted&#34; &#39;single&#39;<br>"))
      << html;
}

TEST(HtmlEscape, EscapesTheFiveSpecialCharacters) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {"plain text, accents \xC3\xA9", "plain text, accents \xC3\xA9"},
           {"&<>\"'", "&amp;&lt;&gt;&#34;&#39;"},
           {"&amp;", "&amp;amp;"},
           {std::string("a\0b", 3), std::string("a\0b", 3)},
       }) {
    EXPECT_EQ(htmlEscape(c.text), c.escaped) << c.text;
  }
}

} // namespace
