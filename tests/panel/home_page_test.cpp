// The home page: its JSON replies byte for byte, the status blocks and the page it draws.
#include "panel/home_page.hpp"
#include "panel_fixture.hpp"
#include "support/output_capture.hpp"

#include <boost/json.hpp>

namespace {

// Calls handleHome directly, with no server or socket between, so a test sees the reply as the
// handler built it. The context, the link client and the live configuration come from
// PanelFixture.
class HomePage : public PanelFixture {
protected:
  void SetUp() override { setUpPanel(); }
  HttpResponse post(const std::string& body) {
    return handleHome(request("POST", "/", body), *context);
  }
};

// The order matters: the link is stopped first, so the later status request has a known state to
// report. Each stop prints its line, also when the link was stopped already, hence two equal lines
// in the capture.
TEST_F(HomePage, ScriptRequestsGetTheirExactJsonReplies) {
  OutputCapture capture;
  HttpResponse stopped = post("ajax=1&action=stop");
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body, "{\"status\":\"stopped\"}");
  EXPECT_EQ(stopped.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(client->snapshot().status(), "stopped");
  // Stopping a stopped link answers the same.
  EXPECT_EQ(post("ajax=1&action=stop").body, "{\"status\":\"stopped\"}");
  EXPECT_EQ(capture.finish().printed,
            (std::vector<std::string>{"STOP requested", "STOP requested"}));

  HttpResponse status = post("ajax=1&action=status");
  EXPECT_EQ(status.body, "{\"status\":\"stopped\",\"ws_server\":\"wss://127.0.0.1:9/ws/\"}");
  EXPECT_EQ(status.header("Access-Control-Allow-Origin"), "http://localhost:40009");
  // The stop reply carries no cross-origin header; the status reply does.
  EXPECT_EQ(stopped.header("Access-Control-Allow-Origin"), "");

  // An action the script path does not know, or none at all, gets status 200 with nothing in it,
  // not even a Content-Type.
  HttpResponse unknown = post("ajax=1&action=reboot");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, "");
  EXPECT_TRUE(unknown.headers.empty());
  EXPECT_EQ(post("ajax=1").body, "");
}

// The percent signs would be damaged if the address were ever used as a format string. The second
// half parses the JSON back instead of comparing bytes, so it checks that quote, backslash and
// line break survive, whichever valid escape is used.
TEST_F(HomePage, StatusJsonEscapesStringsAndLeavesPercentSignsAlone) {
  EXPECT_EQ(statusJson("connected", "wss://h%s%d:1/ws/"),
            "{\"status\":\"connected\",\"ws_server\":\"wss://h%s%d:1/ws/\"}");
  std::string odd = statusJson("err\"or", "ws://a\"b\\c\n:1/ws/");
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(odd, ec);
  ASSERT_FALSE(ec) << odd;
  EXPECT_EQ(parsed.at("status").as_string(), "err\"or");
  EXPECT_EQ(parsed.at("ws_server").as_string(), "ws://a\"b\\c\n:1/ws/");
}

// Only the exact value "1" of ajax selects the JSON replies: "true" and "1 " with its trailing
// space both get the page. The path is not looked at either, so /favicon.ico is answered with the
// page too.
TEST_F(HomePage, PageRequestsAndOtherMethodsGetThePage) {
  for (const char* body :
       {"action=status", "ajax=true&action=status", "ajax=1 &action=status", "action=none"}) {
    HttpResponse reply = post(body);
    EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8") << body;
    EXPECT_TRUE(reply.body.starts_with("<!doctype html>")) << body;
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "") << body;
  }
  for (const char* method : {"GET", "HEAD", "PUT", "DELETE"}) {
    HttpResponse reply = handleHome(request(method, "/favicon.ico"), *context);
    EXPECT_TRUE(reply.body.starts_with("<!doctype html>")) << method;
  }
}

TEST_F(HomePage, OptionsGetsTheCrossOriginHeadersAndThePage) {
  HttpResponse reply = handleHome(request("OPTIONS", "/"), *context);
  EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "http://localhost:40009");
  EXPECT_EQ(reply.header("Access-Control-Allow-Methods"), "POST, GET, OPTIONS");
  EXPECT_TRUE(reply.body.starts_with("<!doctype html>"));
}

// ajax=1 decodes well here, yet one bad escape stops the whole request: no action is run, and the
// link keeps the "init" it started with.
TEST_F(HomePage, AnUnreadableFormPrintsTheErrorAndRepliesEmpty) {
  OutputCapture capture;
  HttpResponse reply = post("ajax=1&action=%zz");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(capture.finish().printed,
            std::vector<std::string>{"Error: read data invalid URL escape \"%zz\""});
  EXPECT_EQ(client->snapshot().status(), "init");
}

// The second argument is the server address, which shows up in the connected block alone; the
// others are given "x" and must not contain it.
TEST_F(HomePage, StatusBlocksAreExact) {
  EXPECT_EQ(statusBlock("stopped", "x"),
            "\t<div class=\"status status-disconnected text-bold\">Disconnected</div>\n"
            "\t<form action=\"/\" method=\"post\" class=\"mt-sm\">\n"
            "\t\t<button class=\"btn btn-info\" type=\"submit\" name=\"action\" "
            "value=\"start\">Connect</button>\n"
            "\t</form>\n");
  const std::string error_block =
      "\t<div class=\"status status-disconnected text-bold\">Error</div>\n"
      "\t<form action=\"/\" method=\"post\">\n"
      "\t\t<button class=\"btn btn-info\" type=\"submit\" name=\"action\" "
      "value=\"start\">Connect</button>\n"
      "\t</form>\n";
  // The error block is also the fallback for an empty or unknown status. Its form has no mt-sm
  // class, unlike the other three.
  for (const char* status : {"init", "error", "", "other"}) {
    EXPECT_EQ(statusBlock(status, "x"), error_block) << status;
  }
  EXPECT_EQ(statusBlock("connecting", "x"),
            "\t<div class=\"status status-disconnected text-bold\">Connecting...</div>\n"
            "\t<form action=\"/\" method=\"post\" class=\"mt-sm\">\n"
            "\t\t<button class=\"btn btn-danger\" type=\"submit\" name=\"action\" "
            "value=\"stop\">Stop</button>\n"
            "\t</form>\n");
  // The address goes into HTML, so <, >, & and the double quote must come out as entities.
  EXPECT_EQ(statusBlock("connected", "ws://<a>&\"b\":1/ws/"),
            "\t<div class=\"status status-connected text-bold\">Connected: "
            "ws://&lt;a&gt;&amp;&#34;b&#34;:1/ws/</div>\n"
            "\t<form action=\"/\" method=\"post\" class=\"mt-sm\">\n"
            "\t\t<button class=\"btn btn-danger\" type=\"submit\" name=\"action\" "
            "value=\"stop\">Disconnect</button>\n"
            "\t</form>\n");
}

// The expected block is built with statusBlock, whose exact text StatusBlocksAreExact pins; here
// its place in the page counts.
TEST_F(HomePage, ThePageShowsTheLinkStatusBetweenFrameAndScript) {
  std::string init_page = handleHome(request("GET", "/"), *context).body;
  EXPECT_NE(init_page.find("<div class=\"page_header fs-md fg-primary\">Status</div>\n"
                           "<div class=\"page_body\" id=\"app_container\">\n" +
                           statusBlock("init", "") + "</div>\n"),
            std::string::npos);
  EXPECT_NE(init_page.find("<li class=\"active\"><a href=\"/\"> Home</a></li>"), std::string::npos);
  EXPECT_NE(init_page.find("new HTTPRequest('http://127.0.0.1:40009/')"), std::string::npos);
  EXPECT_NE(init_page.find("'Network error'"), std::string::npos);
  // A "{{" left in the page would be a template placeholder that was not filled in.
  EXPECT_EQ(init_page.find("{{"), std::string::npos);

  // The status is read anew for each page, so a stop made past the handler shows in the next one.
  client->stop();
  std::string stopped_page = handleHome(request("GET", "/"), *context).body;
  EXPECT_NE(stopped_page.find(statusBlock("stopped", "")), std::string::npos);
}

// Listening on every interface, the page has no address of its own to poll but its URL's.
TEST_F(HomePage, WithAnEmptyHostThePagePollsTheAddressItWasOpenedWith) {
  context->host = "";
  std::string page = handleHome(request("GET", "/"), *context).body;
  EXPECT_NE(page.find("new HTTPRequest('http://' + location.host + '/');"), std::string::npos);
  EXPECT_EQ(page.find("http://:"), std::string::npos);
}

// The heading, the buttons and the connected text are translated, while "Error" stays English.
TEST_F(HomePage, FrenchButtonsWithEnglishFixedStatusTexts) {
  initI18n("fr");
  std::string page = handleHome(request("GET", "/"), *context).body;
  EXPECT_NE(page.find("fg-primary\">\xc3\x89tat</div>"), std::string::npos);
  EXPECT_NE(page.find(">Error</div>"), std::string::npos);
  EXPECT_NE(page.find("value=\"start\">Connexion</button>"), std::string::npos);
  EXPECT_NE(statusBlock("connected", "a").find("Connect\xc3\xa9: a</div>"), std::string::npos);
  // The literal is split because a hex escape takes in every hex digit that follows: unsplit, the
  // c of "connecter" would be read as part of \xa9.
  EXPECT_NE(statusBlock("connected", "a")
                .find(">D\xc3\xa9"
                      "connecter</button>"),
            std::string::npos);
}

// The reply says "started" even though the link refuses: it confirms the request, not a
// connection. The refusal is already visible when post returns, so no waiting is needed.
TEST_F(HomePage, ScriptStartReloadsTheFileAndStartsTheLink) {
  // The file now names another user; an empty account makes the link refuse at once.
  Config on_disk = sampleConfig();
  on_disk.Auth.User = "bob";
  live->update([](Config& conf) { conf.Account.clear(); });
  // The file has to be written before the post, as the start action reads it again.
  ASSERT_TRUE(writeConf(on_disk));

  OutputCapture capture;
  HttpResponse reply = post("ajax=1&action=start");
  EXPECT_EQ(reply.body, "{\"status\":\"started\"}");
  EXPECT_EQ(client->snapshot().status(), "error") << "the refusal is decided before the reply";
  capture.finish();
  EXPECT_EQ(live->snapshot().Auth.User, "bob");
  EXPECT_EQ(live->snapshot().Account, ""); // load copies every field but Account
}

// Without ajax the failed load is reported twice, as a printed line with a full stop and as an
// alert in the page without one. The account is emptied so that the link refuses at once here too.
TEST_F(HomePage, PageStartWithoutAFileShowsTheAlertAboveTheStatus) {
  std::filesystem::remove(conf_file_path);
  live->update([](Config& conf) { conf.Account.clear(); });
  OutputCapture capture;
  HttpResponse reply = post("action=start");
  CapturedOutput output = capture.finish();
  // Only the first line is pinned; the start may print more after it.
  EXPECT_EQ(output.printed.front(), "Error reading conf.");
  EXPECT_NE(
      reply.body.find("id=\"app_container\">\n"
                      "<div class=\"alert alert-danger mb-md\">Error reading conf</div>\t<div "
                      "class=\"status "),
      std::string::npos);
  EXPECT_EQ(live->snapshot().Auth.User, "alice"); // the memory copy stays
}

} // namespace
