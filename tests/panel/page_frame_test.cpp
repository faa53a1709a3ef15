// The page frame, the alert box and the filling of page scripts.
#include "panel/page_frame.hpp"
#include "panel/page_script.hpp"
#include "shell/locale.hpp"

#include <gtest/gtest.h>

namespace {

// Compares generated markup and scripts with fixed text. A page is put together in order:
// initHTML() takes the page key that selects the active menu entry, finalHead() adds the title and
// leaves the content containers open, and finalFooter() closes them and appends the script. The
// language is global state, so the fixture sets English before and after each of its tests. The
// Alert and PageScript tests work without it.
class PageFrameTest : public ::testing::Test {
protected:
  void SetUp() override { initI18n("en"); }
  void TearDown() override { initI18n("en"); }
};

TEST_F(PageFrameTest, HomeFrameMarkupIsExact) {
  PageFrame frame = initHTML("home");
  EXPECT_EQ(
      frame.finalHead("Status"),
      "<!doctype html>\n"
      "<html>\n"
      "<head>\n"
      "<title>Ostrevan</title>\n"
      "<meta charset=\"UTF-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
      "<link rel=\"stylesheet\" href=\"/style.css?v=1\" type=\"text/css\" charset=\"utf-8\">\n"
      "<script src=\"/ajax.js?v=3\"></script>\n"
      "</head>\n"
      "<body>\n"
      "<div class=\"container\">\n"
      "<div class=\"menu_vertical bg-primary fg-white\">\n"
      "<div class=\"logo text-bold text-center\">\n"
      "<h1><a href=\"/\" class=\"fg-white\">PALLUMET</a></h1>\n"
      "<strong>Ostrevan</strong> v0.9.4\n"
      "</div>\n"
      "<nav>\n"
      "<div></div>\n"
      "<ul>\n"
      "<li class=\"active\"><a href=\"/\"> Home</a></li>\n"
      "<li><a href=\"/config/\"> Configuration</a></li>\n"
      "<li><a href=\"/log/\"> Log</a></li>\n"
      "</ul>\n"
      "</nav>\n"
      "</div>\n"
      "<div class=\"page_content\">\n"
      "<div class=\"page_header fs-md fg-primary\">Status</div>\n"
      "<div class=\"page_body\" id=\"app_container\">\n");
  // The three closing tags belong to page_body, page_content and container, which finalHead()
  // leaves open; the menu is already closed there.
  EXPECT_EQ(frame.finalFooter("<script>x()</script>"),
            "</div>\n</div>\n</div>\n<script>x()</script>\n"
            "<div class=\"copy\">&copy; Pallumet</div>\n</body>\n</html>\n");
}

TEST_F(PageFrameTest, MarksOnlyTheEntryOfThePageKey) {
  // A key without a menu entry, such as "status" or the empty one, must still give a complete
  // head, only with no entry marked.
  struct Case {
    const char* page;
    const char* active_href; // empty: none marked
  } cases[] = {{"home", "/"}, {"config", "/config/"}, {"log", "/log/"}, {"status", ""}, {"", ""}};
  for (const Case& c : cases) {
    std::string head = initHTML(c.page).finalHead("t");
    size_t marks = 0;
    // All marks are counted, since finding the first would not show that two entries are active at
    // once. Searching on from at + 1 keeps the same mark from being found again.
    for (size_t at = head.find("class=\"active\""); at != std::string::npos;
         at = head.find("class=\"active\"", at + 1)) {
      ++marks;
    }
    EXPECT_EQ(marks, std::string(c.active_href).empty() ? 0u : 1u) << c.page;
    if (marks == 1) {
      EXPECT_NE(head.find("<li class=\"active\"><a href=\"" + std::string(c.active_href) + "\">"),
                std::string::npos)
          << c.page;
    }
  }
}

TEST_F(PageFrameTest, OnlyTheConfigurationEntryFollowsTheLanguage) {
  initI18n("fr");
  std::string head = initHTML("log").finalHead("Logs");
  // \xc3\xa9 is the UTF-8 form of é. A hex escape runs on while hex digits follow, so this one
  // ends at the t.
  EXPECT_NE(head.find("<li><a href=\"/config/\"> Param\xc3\xa9trage</a></li>"), std::string::npos);
  EXPECT_NE(head.find("<a href=\"/\"> Home</a>"), std::string::npos);
  EXPECT_NE(head.find("<li class=\"active\"><a href=\"/log/\"> Log</a></li>"), std::string::npos);
}

TEST(Alert, PutsStyleAndMessageInTheirSlots) {
  // The message is the first argument and the style the second, the reverse of their order in the
  // markup.
  EXPECT_EQ(alert("Configuration saved!", "alert-success"),
            "<div class=\"alert alert-success mb-md\">Configuration saved!</div>");
}

TEST(PageScript, FillsPlaceholdersEscapedForAJavaScriptString) {
  EXPECT_EQ(jsStringContent("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(jsStringContent("Param\xc3\xa9trage"), "Param\xc3\xa9trage");
  EXPECT_EQ(jsStringContent("a'b\"c\\d</script>\n"),
            "a\\u0027b\\u0022c\\u005cd\\u003c/script\\u003e\\u000a");

  std::string script = pageScript("home.js", {{"connect", "Conn'ect"}},
                                  {{"status_url", "'http://' + location.host + '/'"}});
  EXPECT_TRUE(script.starts_with("<script>\n"));
  EXPECT_TRUE(script.ends_with("</script>"));
  EXPECT_NE(script.find("'Conn\\u0027ect'"), std::string::npos);
  EXPECT_NE(script.find("new HTTPRequest('http://' + location.host + '/');"), std::string::npos);
  // This placeholder starts with the same letters as the given "connect", so it also shows that
  // names are matched whole.
  EXPECT_NE(script.find("{{connecting}}"), std::string::npos); // not given: left as it stands
}

// The URL the page scripts poll: with a host, the same text the scripts have always had; with
// none (every interface), the address the page was opened with, since "http://:40009/" is none.
TEST(PageScript, PollsTheConfiguredAddressOrThePagesOwnWhenTheHostIsEmpty) {
  // The expected value is JavaScript source, quotes included, that can stand as an argument in a
  // script. A configured host is escaped and followed by the port. With an empty host the port is
  // left out, because location.host already carries it when there is one.
  struct Case {
    const char* host;
    const char* path;
    const char* expression;
  } cases[] = {
      {"127.0.0.1", "/", "'http://127.0.0.1:40009/'"},
      {"shop-box.lan", "/log/?ajax=1", "'http://shop-box.lan:40009/log/?ajax=1'"},
      {"a'b<", "/", "'http://a\\u0027b\\u003c:40009/'"},
      {"", "/", "'http://' + location.host + '/'"},
      {"", "/log/?ajax=1", "'http://' + location.host + '/log/?ajax=1'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(panelUrlExpression(c.host, "40009", c.path), c.expression) << c.host << c.path;
  }
}

} // namespace
