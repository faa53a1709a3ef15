// The log page and its poll reply, which must stay valid JSON whatever the log holds.
#include "panel/log_page.hpp"
#include "panel_fixture.hpp"
#include "shell/app_log.hpp"

#include <boost/json.hpp>

namespace {

// Calls handleLog() with requests built in memory, so no server or socket takes part. SetUp
// prepares the context that get() hands to the handler, and decodedLog() parses a poll reply as
// real JSON, so the escaping is judged by what a client reads back. The log is the global app_log,
// which these tests do not clear.
class LogPage : public PanelFixture {
protected:
  void SetUp() override { setUpPanel(); }
  HttpResponse get(const std::string& target) {
    return handleLog(request("GET", target), *context);
  }
  static std::string decodedLog(const std::string& reply) {
    boost::system::error_code ec;
    boost::json::value parsed = boost::json::parse(reply, ec);
    EXPECT_FALSE(ec) << reply;
    if (ec) {
      return {};
    }
    EXPECT_EQ(parsed.at("error").as_int64(), 0);
    return std::string(parsed.at("log").as_string());
  }
};

TEST(LogPollReply, IsWrittenExactly) {
  EXPECT_EQ(logPollReply(""), "{\"error\": 0, \"log\": \"\"}");
  EXPECT_EQ(logPollReply("<div>a\\b\"c\nd</div>"),
            "{\"error\": 0, \"log\": \"\\u003cdiv\\u003ea\\\\b\\\"c\\nd\\u003c/div\\u003e\"}");
}

TEST_F(LogPage, ThePollCarriesTheLogBlockThatThePageShows) {
  app_log.add("quote \" backslash \\ and\nline feed <b>&");
  HttpResponse poll = get("/log/?ajax=1");
  EXPECT_EQ(poll.status, 200);
  EXPECT_EQ(poll.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(poll.header("Access-Control-Allow-Origin"), "http://localhost:40009");
  std::string block = "<div>" + app_log.getAllAsHTML() + "</div>";
  EXPECT_EQ(decodedLog(poll.body), block);
  // The entry is escaped for HTML before it is escaped for JSON. A search is used because the log
  // may hold other entries too.
  EXPECT_NE(block.find("quote &#34; backslash \\ and\nline feed &lt;b&gt;&amp;<br>"),
            std::string::npos);

  HttpResponse page = get("/log/");
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("Access-Control-Allow-Origin"), "");
  EXPECT_NE(page.body.find("fg-primary\">Logs</div>\n<div class=\"page_body\" "
                           "id=\"app_container\">\n" +
                           block + "</div>\n"),
            std::string::npos);
  EXPECT_NE(page.body.find("<li class=\"active\"><a href=\"/log/\"> Log</a></li>"),
            std::string::npos);
  EXPECT_NE(page.body.find("new HTTPRequest('http://127.0.0.1:40009/log/?ajax=1')"),
            std::string::npos);
}

TEST_F(LogPage, WithAnEmptyHostThePagePollsTheAddressItWasOpenedWith) {
  context->host = "";
  std::string page = get("/log/").body;
  EXPECT_NE(page.find("new HTTPRequest('http://' + location.host + '/log/?ajax=1');"),
            std::string::npos);
  EXPECT_EQ(page.find("http://:"), std::string::npos);
}

TEST_F(LogPage, OnlyAjaxExactlyOneAsksForThePoll) {
  // Decoding turns "1+" into "1 " and "%201" into " 1", and neither equals "1"; "%zz" is no valid
  // escape.
  for (const char* target : {"/log/?ajax=2", "/log/?ajax=yes", "/log/?ajax=1+", "/log/?ajax=%201",
                             "/log/", "/log/anything?ajax=", "/log/?ajax=%zz"}) {
    HttpResponse reply = get(target);
    EXPECT_TRUE(reply.body.starts_with("<!doctype html>")) << target;
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "") << target;
  }
  // The first of two ajax values decides, and the path after /log/ makes no difference.
  EXPECT_FALSE(get("/log/x?ajax=1&ajax=2").body.starts_with("<!doctype html>"));
}

TEST_F(LogPage, TheTitleStaysLogsInFrench) {
  // The destructor of PanelFixture switches back to English, even when the check fails.
  initI18n("fr");
  EXPECT_NE(get("/log/").body.find("fg-primary\">Logs</div>"), std::string::npos);
}

} // namespace
