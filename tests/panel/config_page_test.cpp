// The configuration page: alerts and their order, validation, the save and what follows it,
// escaping of every shown value, and the link restart.
#include "link/relay_protocol.hpp"
#include "panel/config_page.hpp"
#include "panel_fixture.hpp"
#include "support/output_capture.hpp"
#include "support/test_relay.hpp"

#include <csignal>
#include <fstream>
#include <sys/resource.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

const std::string kAlertInfo = "<div class=\"alert alert-info mb-md\">";
const std::string kAlertDanger = "<div class=\"alert alert-danger mb-md\">";
const std::string kAlertSuccess = "<div class=\"alert alert-success mb-md\">";

// The alerts of a page, in order, as "style: text".
std::vector<std::string> alertsOf(const std::string& page) {
  std::vector<std::string> alerts;
  // The prefix stops right before the style name, so the style can be cut out from its end. An
  // info alert with the text Hi comes back as "alert-info: Hi", and a page without alerts gives an
  // empty list.
  const std::string open = "<div class=\"alert ";
  for (size_t at = page.find(open); at != std::string::npos; at = page.find(open, at + 1)) {
    size_t style_end = page.find(" mb-md\">", at);
    size_t text_end = page.find("</div>", style_end);
    // The 8 is the length of the marker searched for above, from the space before mb-md to the
    // closing bracket. The text runs to the next closing div and is taken raw, so escaped
    // characters stay escaped here.
    alerts.push_back(page.substr(at + open.size(), style_end - at - open.size()) + ": " +
                     page.substr(style_end + 8, text_end - style_end - 8));
  }
  return alerts;
}

// Joins the values as they are, without encoding them. Callers must pass text that is already
// form-encoded, which lets a test choose the exact bytes: "+" for a space, "%09" for a tab.
std::string saveBody(const std::string& account, const std::string& user, const std::string& key,
                     const std::string& store_id, const std::string& lang) {
  return "action=save_config&account=" + account + "&user=" + user + "&api_key=" + key +
         "&store_id=" + store_id + "&lang=" + lang;
}

// Calls the page handler directly, without a socket. `get` and `post` keep only the body of the
// reply, so a test that needs the status, the headers or another context calls handleConfig
// itself. The target may carry a query in both.
class ConfigPage : public PanelFixture {
protected:
  void SetUp() override { setUpPanel(); }
  std::string get(const std::string& target = "/config/") {
    return handleConfig(request("GET", target), *context).body;
  }
  std::string post(const std::string& body, const std::string& target = "/config/") {
    return handleConfig(request("POST", target, body), *context).body;
  }
  // Reads the file's raw text rather than its parsed values, so a test can show that not a byte
  // was rewritten. A file that cannot be opened reads as an empty string.
  std::string fileText() {
    std::ifstream in(conf_file_path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(ConfigPage, APlainRequestShowsTheLiveValuesWithoutAlerts) {
  HttpResponse reply = handleConfig(request("GET", "/config/"), *context);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");
  const std::string& page = reply.body;
  EXPECT_TRUE(alertsOf(page).empty());
  EXPECT_NE(page.find("fg-primary\">Configuration</div>"), std::string::npos);
  EXPECT_NE(page.find("<li class=\"active\"><a href=\"/config/\"> Configuration</a></li>"),
            std::string::npos);
  // One long match pins the markup and the order of the first fields together; separate searches
  // would still pass if the rows changed places.
  EXPECT_NE(
      page.find("<form action=\"/config/\" method=\"post\" class=\"mt-md text-left\">\n"
                "<div class=\"row\">\n"
                "<label for=\"account\" class=\"col-sm-4 col-md-4 col-lg-3\">Account</label>\n"
                "<div class=\"col-sm-8 col-md-8 col-lg-4\"><input class=\"form-input\" "
                "type=\"text\" name=\"account\" value=\"shop\" id=\"account\"></div>\n"
                "</div>\n"
                "<div class=\"row mt-sm\">\n"
                "<label for=\"user\" class=\"col-sm-4 col-md-4 col-lg-3\">Pallumet user"),
      std::string::npos);
  EXPECT_NE(page.find("type=\"text\" name=\"user\" value=\"alice\" id=\"user\">"),
            std::string::npos);
  EXPECT_NE(page.find("type=\"number\" name=\"store_id\" value=\"7\" id=\"store_id\">"),
            std::string::npos);
  // The literal is split after \xa7 because a hex escape takes every hex digit that follows: the
  // "a" of "ais" would otherwise become part of the escape.
  EXPECT_NE(page.find("<select class=\"form-input\" name=\"lang\" id=\"lang\"><option "
                      "value=\"fr\">Fran\xc3\xa7"
                      "ais</option><option value=\"en\" "
                      "selected>English</option></select>"),
            std::string::npos);
  EXPECT_NE(page.find("<div class=\"row mt-sm\">\n<div class=\"col-sm-12 col-md-12 col-lg-7 "
                      "text-right\"><button class=\"btn btn-info\" type=\"submit\" "
                      "name=\"action\" value=\"save_config\">Save</button></div>\n</div>\n"
                      "</form>\n</div>\n</div>\n</div>\n\n<div class=\"copy\">"),
            std::string::npos);
}

TEST_F(ConfigPage, TheApiKeyIsNeverWrittenIntoThePage) {
  // The saved key must not occur anywhere in the page, not just in its own field. The placeholder
  // is the only sign to the user that a key exists.
  std::string page = get();
  EXPECT_EQ(page.find("k-123"), std::string::npos);
  EXPECT_NE(page.find("<input class=\"form-input\" type=\"password\" name=\"api_key\" value=\"\" "
                      "id=\"api_key\" placeholder=\"A key is saved (leave empty to keep it)\">"),
            std::string::npos);

  // With no key saved the input ends right after its id, so this longer match, bracket included,
  // also proves that the placeholder is gone.
  live->update([](Config& conf) { conf.Auth.API_key.clear(); });
  EXPECT_NE(get().find("name=\"api_key\" value=\"\" id=\"api_key\">"), std::string::npos);
}

// The account of a link goes into the live configuration at once, while the file keeps the old
// one. That difference is what raises the second alert, on the same request that raises the first.
TEST_F(ConfigPage, AnAccountFromALinkIsShownForReviewButNotSaved) {
  std::string page = get("/config/?account=new+shop");
  EXPECT_EQ(live->snapshot().Account, "new shop");
  EXPECT_EQ(alertsOf(page),
            (std::vector<std::string>{
                "alert-info: Please review and save this configuration",
                "alert-info: The configuration file has been modified. You must disconnect and "
                "reconnect to use the new configuration."}));
  EXPECT_NE(page.find("name=\"account\" value=\"new shop\""), std::string::npos);
  EXPECT_NE(fileText().find("\"Account\": \"shop\""), std::string::npos);

  // Puts the live account back to the file's value, so the two agree again. The request with an
  // empty account must then leave both the value and the alert list alone; a blank parameter
  // counts as no account.
  live->update([](Config& conf) { conf.Account = "shop"; });
  EXPECT_TRUE(alertsOf(get("/config/?account=")).empty());
  EXPECT_EQ(live->snapshot().Account, "shop");
}

// Any page the shop's PC visits could hold <img src="http://127.0.0.1:40009/config/?account=x">:
// only a page the user opens takes the account from the link.
TEST_F(ConfigPage, OnlyATopLevelNavigationTakesTheAccountFromTheLink) {
  // The frame row shows why the mode alone does not decide: it navigates too, but its destination
  // is not a document. A request without these headers still takes the account, so clients that do
  // not send them can use the link.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool takes_account;
  };
  const std::vector<Case> cases = {
      {"an image on another site",
       {{"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "image"}},
       false},
      {"a fetch from a script", {{"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Dest", "empty"}}, false},
      {"a frame", {{"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "iframe"}}, false},
      {"a page the user opens",
       {{"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}},
       true},
      {"a client that marks nothing", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round starts from "shop" again, since a round that takes the account leaves "x" behind
    // and the next one could not tell a refusal from an earlier success.
    live->update([](Config& conf) { conf.Account = "shop"; });
    HttpRequest linked = request("GET", "/config/?account=x");
    linked.headers.insert(linked.headers.end(), c.headers.begin(), c.headers.end());
    const std::string page = handleConfig(linked, *context).body;
    EXPECT_EQ(live->snapshot().Account, c.takes_account ? "x" : "shop");
    // The review notice must come exactly when the account is taken, so value and notice are
    // checked against the same flag.
    EXPECT_EQ(page.find("Please review and save this configuration") != std::string::npos,
              c.takes_account);
  }
}

// In the first row every field is empty, yet only the account is reported: checking stops at the
// first fault. "+++" decodes to three spaces and trims to nothing, and "%09" does the same as a
// single tab. Language codes must match exactly, so "EN" and "fr-FR" are refused.
TEST_F(ConfigPage, RejectsTheFirstInvalidFieldAndChangesNothing) {
  struct Case {
    std::string body;
    std::string alert;
  } cases[] = {
      {saveBody("+++", "", "", "", ""), "Invalid account name"},
      {saveBody("%E3%80%80%C2%A0", "u", "k", "1", "en"), "Invalid account name"}, // Unicode spaces
      {saveBody("a", "%09", "k", "1", "en"), "Invalid user"},
      {saveBody("a", "u", "k", "", "en"), "Invalid store id"},
      {saveBody("a", "u", "k", "1", ""), "Invalid language"},
      {saveBody("a", "u", "k", "1", "EN"), "Invalid language"},
      {saveBody("a", "u", "k", "1", "de"), "Invalid language"},
      {saveBody("a", "u", "k", "1", "fr-FR"), "Invalid language"},
  };
  // Taken once before all the rows and compared once after them, so a change made by any row shows
  // up, in memory or on disk.
  const Config before = live->snapshot();
  const std::string file_before = fileText();
  for (const Case& c : cases) {
    // Comparing with a list of one also rules out the alert about a modified file, which would
    // appear if a refused form had altered the live values.
    EXPECT_EQ(alertsOf(post(c.body)), std::vector<std::string>{"alert-danger: " + c.alert})
        << c.body;
  }
  EXPECT_EQ(live->snapshot(), before);
  EXPECT_EQ(fileText(), file_before);
}

// The page never sends the key to the browser, so an untouched key field arrives empty. That has
// to mean "keep the saved key" here, and can only be an error when there is none to keep.
TEST_F(ConfigPage, AnEmptyKeyKeepsTheSavedOneAndIsRefusedWhenNoneIsSaved) {
  OutputCapture capture;
  EXPECT_EQ(alertsOf(post(saveBody("shop", "bob", "", "7", "en"))),
            std::vector<std::string>{"alert-success: Configuration saved!"});
  EXPECT_EQ(live->snapshot().Auth.API_key, "k-123");
  EXPECT_EQ(live->snapshot().Auth.User, "bob");

  // Clears the key in the live configuration only. The file still holds "k-123", so the two now
  // differ and further alerts may follow; that is why only the first one is compared.
  live->update([](Config& conf) { conf.Auth.API_key.clear(); });
  EXPECT_EQ(alertsOf(post(saveBody("shop", "carol", "", "7", "en")))[0],
            "alert-danger: Invalid key");
  // Still "bob" from the save above: the refused form did not store "carol", although that field
  // was valid.
  EXPECT_EQ(live->snapshot().Auth.User, "bob");
  capture.finish();
}

TEST_F(ConfigPage, AValidSaveTrimsWritesPrintsAndLogs) {
  OutputCapture capture;
  // The account decodes to a space, U+00A0, "new", a tab, "shop" and U+3000. Trimming takes off
  // both ends but leaves the inner tab, which gives "new\tshop"; the id " 12 " becomes "12".
  std::string page = post(saveBody("+%C2%A0new%09shop%E3%80%80", "%0Abob+", "+k-2+", "+12+", "en"));
  CapturedOutput output = capture.finish();
  EXPECT_EQ(alertsOf(page), std::vector<std::string>{"alert-success: Configuration saved!"});
  EXPECT_EQ(output.printed, std::vector<std::string>{"Configuration saved."});
  EXPECT_EQ(output.logged, std::vector<std::string>{"Configuration saved."});

  Config live_now = live->snapshot();
  EXPECT_EQ(live_now.Account, "new\tshop");
  EXPECT_EQ(live_now.Auth.User, "bob");
  EXPECT_EQ(live_now.Auth.API_key, "k-2");
  EXPECT_EQ(live_now.Id, "12");
  // Reads the file back through the parser and compares whole configurations, so a field that the
  // write lost or changed is caught even if the form does not contain it.
  ReadConfResult on_disk = readConf();
  ASSERT_TRUE(on_disk.ok()) << on_disk.error;
  EXPECT_EQ(on_disk.conf, live_now);
  EXPECT_EQ(client->snapshot().status(), "init"); // a link that is not running is not started
}

// The language must be switched before the reply is rendered: the answer to the save itself is
// already French, from the alert and title to the menu and the button.
TEST_F(ConfigPage, ASaveInFrenchSwitchesTheWholePage) {
  OutputCapture capture;
  std::string page = post(saveBody("shop", "alice", "k-123", "7", "fr"));
  capture.finish();
  EXPECT_EQ(alertsOf(page),
            std::vector<std::string>{"alert-success: Param\xc3\xa9trage enregistr\xc3\xa9!"});
  EXPECT_NE(page.find("fg-primary\">Param\xc3\xa9trage</div>"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"/config/\"> Param\xc3\xa9trage</a>"), std::string::npos);
  EXPECT_NE(page.find(">Utilisateur Pallumet</label>"), std::string::npos);
  EXPECT_NE(page.find("value=\"save_config\">Valider</button>"), std::string::npos);
  EXPECT_NE(page.find("<option value=\"fr\" selected>"), std::string::npos);
  // The shared translation has changed as well, so later pages follow the saved language too and
  // not just this reply.
  EXPECT_EQ(i18n.load()->lang, "fr");
}

TEST_F(ConfigPage, AFailedWriteKeepsTheNewValuesAndFlagsTheFile) {
  // Files may not grow past 512 bytes (enough for the captured output): writing a longer
  // configuration fails while the old file stays readable.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit tiny = saved;
  // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again afterwards. SIGXFSZ has to be ignored for this, as its default action would end the test
  // process instead of letting the write fail.
  tiny.rlim_cur = 512;
  setrlimit(RLIMIT_FSIZE, &tiny);
  OutputCapture capture;
  // The user name alone has 1004 characters, so the encoded configuration is sure to pass the
  // limit of 512 bytes.
  const std::string long_user = "dave" + std::string(1000, 'x');
  std::string page = post(saveBody("shop", long_user, "k-123", "7", "en"));
  CapturedOutput output = capture.finish();
  // The limit holds for the whole process, so it is restored before the checks: a failing ASSERT
  // returns at once and would leave it in force for the tests that follow.
  setrlimit(RLIMIT_FSIZE, &saved);

  EXPECT_EQ(alertsOf(page),
            (std::vector<std::string>{
                "alert-danger: Error saving configuration.",
                "alert-info: The configuration file has been modified. You must disconnect and "
                "reconnect to use the new configuration."}));
  // An ASSERT, because the next line reads the second entry and needs it to exist.
  ASSERT_EQ(output.printed.size(), 2u) << testing::PrintToString(output.printed);
  EXPECT_EQ(output.printed[1], "Error writing conf.");
  EXPECT_EQ(output.logged, std::vector<std::string>{"Error writing conf."});
  // The live configuration takes the new values even though the write failed. They now differ from
  // the file, which explains the info alert after the error.
  EXPECT_EQ(live->snapshot().Auth.User, long_user);
  EXPECT_NE(page.find("name=\"user\" value=\"" + long_user + "\""), std::string::npos);
}

TEST_F(ConfigPage, ComparesWithTheFileOnDisk) {
  Config changed = sampleConfig();
  // The port is not a field of the form, so the comparison with the file covers more than what
  // this page can edit.
  changed.ControlPanel.Port = "40010";
  ASSERT_TRUE(writeConf(changed));
  EXPECT_EQ(alertsOf(get()), std::vector<std::string>{"alert-info: The configuration file has "
                                                      "been modified. You must disconnect and "
                                                      "reconnect to use the new configuration."});

  // Without a file there is nothing to compare with. The page reports that but still fills the
  // form from the live values, and the message is printed without being logged.
  std::filesystem::remove(conf_file_path);
  OutputCapture capture;
  std::string page = get();
  CapturedOutput output = capture.finish();
  EXPECT_EQ(alertsOf(page), std::vector<std::string>{"alert-danger: Error reading conf"});
  EXPECT_EQ(output.printed, std::vector<std::string>{"Error reading conf."});
  EXPECT_TRUE(output.logged.empty());
  EXPECT_NE(page.find("value=\"alice\""), std::string::npos);
}

TEST_F(ConfigPage, AlertGroupsComeInOrder) {
  OutputCapture capture;
  std::filesystem::remove(conf_file_path);
  // One request triggers all three groups: the query's account gives the review notice, "%zz" is
  // no valid escape and breaks the form, and the removed file cannot be read. The broken body does
  // not stop the account in the query from being taken.
  std::string page = post("account=%zz", "/config/?account=x");
  CapturedOutput output = capture.finish();
  EXPECT_EQ(alertsOf(page),
            (std::vector<std::string>{"alert-info: Please review and save this configuration",
                                      "alert-danger: Error parsing form data",
                                      "alert-danger: Error reading conf"}));
  EXPECT_EQ(output.printed, (std::vector<std::string>{"Error: read data invalid URL escape \"%zz\"",
                                                      "Error reading conf."}));
}

TEST_F(ConfigPage, OnlyAPostWithTheSaveActionSaves) {
  get("/config/?" + saveBody("a", "u", "k", "1", "fr"));
  EXPECT_EQ(live->snapshot().Auth.User, "alice"); // only the linked account is taken
  EXPECT_EQ(live->snapshot().Lang, "en");
  EXPECT_EQ(i18n.load()->lang, "en");
  const Config before = live->snapshot();
  // The form is complete and valid apart from its action, so only the action can be the reason
  // that nothing changes.
  post("action=other&account=b&user=u&api_key=k&store_id=1&lang=en");
  EXPECT_EQ(live->snapshot(), before);
  // A POST's form also takes fields from the query, after the body's.
  OutputCapture capture;
  // `user` occurs in both places and the body's "u" wins over the query's "q". The account, store
  // id and language come from the query alone, and the absent key counts as empty, so the saved
  // one is kept.
  post("action=save_config&user=u", "/config/?user=q&account=a&store_id=1&lang=en");
  capture.finish();
  EXPECT_EQ(live->snapshot().Auth.User, "u");
  EXPECT_EQ(live->snapshot().Account, "a");
}

TEST_F(ConfigPage, HostileValuesAreEscapedEverywhere) {
  OutputCapture capture;
  std::string hostile = "a&b<c>\"d'e";
  std::string page = post(saveBody("x", "a%26b%3Cc%3E%22d%27e", "k", "1%22%3E", "en"));
  capture.finish();
  // The value is stored as typed; escaping happens only when the page is written. Escaping it
  // earlier would put entities into the file and escape them again on display.
  EXPECT_EQ(live->snapshot().Auth.User, hostile);
  EXPECT_NE(page.find("name=\"user\" value=\"a&amp;b&lt;c&gt;&#34;d&#39;e\" id=\"user\">"),
            std::string::npos);
  EXPECT_NE(page.find("name=\"store_id\" value=\"1&#34;&gt;\" id=\"store_id\">"),
            std::string::npos);
  // An account from a link reaches the page without passing the save's checks, so its escaping is
  // tested apart from that of posted values.
  std::string linked = get("/config/?account=%22%3E%3Cscript%3Ex()%3C/script%3E");
  EXPECT_EQ(linked.find("<script>x()"), std::string::npos);
  EXPECT_NE(linked.find("value=\"&#34;&gt;&lt;script&gt;x()&lt;/script&gt;\""), std::string::npos);
}

TEST_F(ConfigPage, NoLanguageIsSelectedForAnUnofferedCode) {
  // Sets a code that the form would refuse, as a configuration from elsewhere might hold. Neither
  // option may then be marked.
  live->update([](Config& conf) { conf.Lang = "de"; });
  std::string page = get();
  EXPECT_EQ(page.find(" selected"), std::string::npos);
}

TEST(TrimFormValue, RemovesAsciiAndUnicodeWhiteSpaceAtBothEnds) {
  // White space is recognised by whole characters, not bytes: the accented letters at both ends of
  // one row stay intact, and so does a stray \xff. Text made up of white space alone becomes
  // empty.
  const std::pair<const char*, const char*> cases[] = {
      {"  a b  ", "a b"},
      {"\t\r\n\v\fa\n", "a"},
      {"\xc2\xa0"
       "a\xe3\x80\x80",
       "a"}, // U+00A0, U+3000
      {"\xe2\x80\x82"
       "a\xe2\x80\xa8",
       "a"}, // U+2002, U+2028
      {"\xc2\x85"
       "a\xe2\x80\xaf",
       "a"}, // U+0085, U+202F
      {"\xe2\x80\x8b"
       "a",
       "\xe2\x80\x8b"
       "a"}, // U+200B is not white space
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"a\xff", "a\xff"}, // invalid bytes are kept
      {"\xe3\x80\x80", ""},
      {"", ""},
  };
  for (const auto& [text, trimmed] : cases) {
    EXPECT_EQ(trimFormValue(text), trimmed) << text;
  }
}

TEST(LinkNeedsRestart, OnlyARunningLinkWithAnotherIdentity) {
  Config saved;
  saved.Account = "a";
  saved.Id = "1";
  saved.Auth.User = "u";
  saved.Auth.API_key = "k";
  saved.Lang = "fr";
  // The address is the same in every state built here, so the results depend on the link state and
  // the four identity fields alone.
  auto state = [](LinkState link, std::string account, std::string id, std::string user,
                  std::string key) {
    return WSClient::State{link,          "ws://x",        std::move(account),
                           std::move(id), std::move(user), std::move(key)};
  };
  // All four identity fields match, so the link can stay up. Each of the next four lines changes
  // one field, and the last shows that the key is compared with case.
  EXPECT_FALSE(linkNeedsRestart(state(LinkState::connected, "a", "1", "u", "k"), saved)); // Lang
  EXPECT_TRUE(linkNeedsRestart(state(LinkState::connected, "b", "1", "u", "k"), saved));
  EXPECT_TRUE(linkNeedsRestart(state(LinkState::connecting, "a", "2", "u", "k"), saved));
  EXPECT_TRUE(linkNeedsRestart(state(LinkState::connected, "a", "1", "v", "k"), saved));
  EXPECT_TRUE(linkNeedsRestart(state(LinkState::connected, "a", "1", "u", "K"), saved));
  // Both waits dial again by themselves, and so does a start that follows a stopping loop.
  for (LinkState dials :
       {LinkState::retry_wait, LinkState::reconnect_wait, LinkState::restarting}) {
    EXPECT_TRUE(linkNeedsRestart(state(dials, "b", "1", "u", "k"), saved))
        << static_cast<int>(dials);
  }
  for (LinkState idle : {LinkState::init, LinkState::error, LinkState::stopped, LinkState::stopping,
                         LinkState::error_stopping}) {
    // Here all four identity fields differ and the answer is still no: a link that is not running
    // and will not dial by itself must not be started by a save.
    EXPECT_FALSE(linkNeedsRestart(state(idle, "b", "2", "v", "x"), saved))
        << static_cast<int>(idle);
  }
}

// A save with a new key restarts a link that is up, and one that waits to reconnect after the
// relay went away: the next attempt carries the saved identity.
TEST_F(ConfigPage, ASaveWithANewKeyRestartsARunningLink) {
  // Writing to a socket that the other side has closed raises SIGPIPE, which would end the test
  // process by default.
  std::signal(SIGPIPE, SIG_IGN);
  for (const bool going_away : {false, true}) {
    SCOPED_TRACE(going_away ? "waiting after a going-away close" : "connected");
    TestRelay relay;
    Config conf = sampleConfig();
    conf.Server.Port = std::to_string(relay.port());
    WSClient::Options options;
    // With a wait of one minute, a second connection that arrives soon after the save comes from
    // the restart and not from the timer running out.
    options.reconnect_wait = [](std::chrono::milliseconds) { return std::chrono::minutes(1); };
    options.on_message = [](std::string_view, const std::function<void()>& done) { done(); };
    options.ws_settings.close_wait = 2s;
    // This test builds its own live configuration and client, since the link must dial the port of
    // this round's relay.
    LiveConfig link_conf(conf);
    WSClient link(conf, options);
    ASSERT_TRUE(writeConf(conf));
    PanelContext panel{link_conf, link, "127.0.0.1", "40009", 0ms};

    OutputCapture capture;
    link.start(link_conf);
    auto session = relay.accept();
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->readFrame()); // authentication
    // Reading the authentication frame does not mean that the client has updated its status yet,
    // so the test polls for up to 5 seconds (500 times 10 ms).
    for (int i = 0; i < 500 && link.snapshot().status() != "connected"; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(link.snapshot().status(), "connected");

    std::thread answer;
    if (going_away) {
      // Code 1001 tells the client that the relay is going away. While it waits to dial again its
      // status reads "error", which is how the test knows that the wait has begun.
      session->sendClose(1001);
      for (int i = 0; i < 500 && link.snapshot().status() != "error"; ++i) {
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_EQ(link.snapshot().status(), "error");
    } else {
      // The relay answers the close that the restart sends.
      answer = std::thread([&] {
        // Runs on its own thread because the save below occupies this one while the restart closes
        // the link. No ASSERT may stand between here and the join: returning with a joinable
        // thread would terminate the process.
        auto frame = session->readFrame();
        if (frame && frame->opcode == kOpClose) {
          session->sendClose(1000);
        }
      });
    }
    std::string page =
        handleConfig(request("POST", "/config/", saveBody("shop", "alice", "k-NEW", "7", "en")),
                     panel)
            .body;
    if (answer.joinable()) {
      answer.join();
    }
    EXPECT_EQ(alertsOf(page), std::vector<std::string>{"alert-success: Configuration saved!"});

    auto restarted = relay.accept();
    ASSERT_TRUE(restarted) << "no attempt with the saved identity";
    auto auth = restarted->readFrame();
    ASSERT_TRUE(auth);
    // The key in this frame decides the test: a restart that dialled with the identity from the
    // first start would send the old one.
    EXPECT_EQ(auth->payload, authMessage("shop", "7", "alice", "k-NEW"));
    restarted->sendClose(1000);
    // The link's loop must end before `link`, its configuration and the relay go out of scope at
    // the end of the round.
    EXPECT_TRUE(link.waitForLoopEnd(5s));
    capture.finish();
  }
}

} // namespace
