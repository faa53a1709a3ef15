// A panel as the handlers see it: a live configuration saved in a scratch conf.json, an
// unstarted link client and the English texts.
#pragma once

#include "link/ws_client.hpp"
#include "panel/http_message.hpp"
#include "panel/panel_context.hpp"
#include "shell/config.hpp"
#include "shell/locale.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>

// Gives each test a scratch directory and, after setUpPanel(), a context to pass to the handlers.
// The constructor points the global conf_file_path into that directory and selects English; the
// destructor puts the path back, resets the language and removes the directory. Derived fixtures
// call setUpPanel() from SetUp(), since live, client and context are null until then.
class PanelFixture : public ::testing::Test {
protected:
  PanelFixture() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "ostrevan-panel-XXXXXX").string();
    // mkdtemp() writes the final name over the X characters, so pattern is the real path only once
    // the call has succeeded.
    if (::mkdtemp(pattern.data()) != nullptr) {
      dir = pattern;
    }
    saved_conf_path = conf_file_path;
    conf_file_path = dir + "/conf.json";
    initI18n("en");
  }
  ~PanelFixture() override {
    conf_file_path = saved_conf_path;
    initI18n("en");
    // The overload with an error code reports failure without throwing a filesystem_error out of
    // the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  static Config sampleConfig() {
    Config conf;
    conf.loadDefaults();
    conf.Server.Host = "127.0.0.1";
    conf.Server.Port = "9";
    conf.Server.Secure = "no";
    conf.Account = "shop";
    conf.Id = "7";
    conf.Auth.User = "alice";
    conf.Auth.API_key = "k-123";
    conf.Lang = "en";
    return conf;
  }

  // The live configuration, written to conf.json too so that the two match.
  void setUpPanel(const Config& initial = sampleConfig()) {
    live = std::make_unique<LiveConfig>(initial);
    // A failed ASSERT returns from this method only, leaving client and context null.
    ASSERT_TRUE(writeConf(initial));
    client = std::make_unique<WSClient>(initial);
    context = std::make_unique<PanelContext>(
        PanelContext{*live, *client, "127.0.0.1", "40009", std::chrono::milliseconds(0)});
  }

  static HttpRequest request(std::string method, std::string target, std::string body = "") {
    HttpRequest request;
    request.method = std::move(method);
    request.target = std::move(target);
    request.body = std::move(body);
    if (!request.body.empty()) {
      request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    }
    return request;
  }

  std::string dir;
  std::string saved_conf_path;
  std::unique_ptr<LiveConfig> live;
  std::unique_ptr<WSClient> client;
  std::unique_ptr<PanelContext> context;
};
