// The configuration page handler.
#include "panel/config_page.hpp"

#include "panel/form.hpp"
#include "panel/page_frame.hpp"
#include "shell/ascii_case.hpp"
#include "shell/html_escape.hpp"
#include "shell/locale.hpp"
#include "shell/print_and_log.hpp"

#include <array>
#include <utility>

namespace {

// The languages the page offers and accepts, compared exactly.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> lang_choices = {{
    {"fr", "Français"},
    {"en", "English"},
}};

bool isOfferedLang(std::string_view lang) {
  for (const auto& [key, name] : lang_choices) {
    if (key == lang) {
      return true;
    }
  }
  return false;
}

bool isWhiteSpace(char32_t c) {
  switch (c) {
  case '\t':
  case '\n':
  case '\v':
  case '\f':
  case '\r':
  case ' ':
  case 0x85:
  case 0xA0:
  case 0x1680:
  case 0x2028:
  case 0x2029:
  case 0x202F:
  case 0x205F:
  case 0x3000:
    return true;
  default:
    return c >= 0x2000 && c <= 0x200A;
  }
}

// The code point that starts `s` and its length in bytes; length 0 for a byte that does not
// start a valid sequence (such bytes are never white space).
std::pair<char32_t, size_t> firstCodePoint(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) {
    return {lead, 1};
  }
  size_t length = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 0;
  if (length == 0 || s.size() < length) {
    return {0, 0};
  }
  char32_t c = lead & (length == 2 ? 0x1F : 0x0F);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) {
      return {0, 0};
    }
    c = (c << 6) | (byte(i) & 0x3F);
  }
  return {c, length};
}

// The white-space code point that ends `s`, as its length in bytes; 0 when `s` does not end
// with white space.
size_t trailingSpaceLength(std::string_view s) {
  // White space is at most three bytes long in UTF-8.
  for (size_t length = 1; length <= 3 && length <= s.size(); ++length) {
    auto [c, decoded] = firstCodePoint(s.substr(s.size() - length));
    if (decoded == length) {
      return isWhiteSpace(c) ? length : 0;
    }
  }
  return 0;
}

std::string input(std::string_view type, std::string_view name, std::string_view value,
                  std::string_view extra = "") {
  std::string text = "<input class=\"form-input\" type=\"";
  text += type;
  text += "\" name=\"";
  text += name;
  text += "\" value=\"";
  text += htmlEscape(value);
  text += "\" id=\"";
  text += name;
  text += "\"";
  text += extra;
  text += ">";
  return text;
}

std::string row(bool first, std::string_view control_id, std::string_view label,
                const std::string& control) {
  std::string text = first ? "<div class=\"row\">\n" : "<div class=\"row mt-sm\">\n";
  text += "<label for=\"";
  text += control_id;
  text += "\" class=\"col-sm-4 col-md-4 col-lg-3\">";
  text += label;
  text += "</label>\n<div class=\"col-sm-8 col-md-8 col-lg-4\">";
  text += control;
  text += "</div>\n</div>\n";
  return text;
}

std::string langOptions(std::string_view current) {
  std::string options;
  for (const auto& [key, name] : lang_choices) {
    options += "<option value=\"";
    options += key;
    options += "\"";
    if (key == current) {
      options += " selected";
    }
    options += ">";
    options += name;
    options += "</option>";
  }
  return options;
}

// The API key never goes into the page: the field stays empty, and its placeholder says
// whether a key is saved (an empty field on save keeps it).
std::string apiKeyInput(bool key_saved) {
  if (!key_saved) {
    return input("password", "api_key", "");
  }
  bool french = i18n.load() && i18n.load()->lang == "fr";
  std::string placeholder = french ? "Clé enregistrée (laisser vide pour la garder)"
                                   : "A key is saved (leave empty to keep it)";
  return input("password", "api_key", "", " placeholder=\"" + htmlEscape(placeholder) + "\"");
}

std::string form(const Config& shown) {
  std::string select = "<select class=\"form-input\" name=\"lang\" id=\"lang\">" +
                       langOptions(shown.Lang) + "</select>";
  std::string text = "<form action=\"/config/\" method=\"post\" class=\"mt-md text-left\">\n";
  text += row(true, "account", tr("account"), input("text", "account", shown.Account));
  text += row(false, "user", tr("pallumet_user"), input("text", "user", shown.Auth.User));
  text += row(false, "api_key", tr("pallumet_api_key"), apiKeyInput(!shown.Auth.API_key.empty()));
  text += row(false, "store_id", tr("store_id"), input("number", "store_id", shown.Id));
  text += row(false, "lang", tr("language"), select);
  text += "<div class=\"row mt-sm\">\n"
          "<div class=\"col-sm-12 col-md-12 col-lg-7 text-right\">"
          "<button class=\"btn btn-info\" type=\"submit\" name=\"action\" value=\"save_config\">";
  text += tr("save");
  text += "</button></div>\n</div>\n</form>\n";
  return text;
}

struct SubmittedConfig {
  std::string account;
  std::string user;
  std::string api_key;
  std::string store_id;
  std::string lang;
};

// The danger alert key of the first rejected field, empty when all pass. An empty API key is
// accepted when a key is already saved: the page never shows the saved one.
std::string_view firstRejected(const SubmittedConfig& fields, bool key_saved) {
  if (fields.account.empty()) {
    return "error_account_name";
  }
  if (fields.user.empty()) {
    return "error_user";
  }
  if (fields.api_key.empty() && !key_saved) {
    return "error_api_key";
  }
  if (fields.store_id.empty()) {
    return "error_store_id";
  }
  if (!isOfferedLang(fields.lang)) {
    return "error_lang";
  }
  return {};
}

void restartLink(const PanelContext& panel) {
  panel.ws_server.stop();
  panel.ws_server.start(panel.conf);
}

// Validates and saves a submitted form; appends the alerts it gives.
void saveForm(const FormFields& submitted, const PanelContext& panel, std::string& alerts) {
  SubmittedConfig fields{
      trimFormValue(submitted.get("account")), trimFormValue(submitted.get("user")),
      trimFormValue(submitted.get("api_key")), trimFormValue(submitted.get("store_id")),
      trimFormValue(submitted.get("lang"))};
  bool key_saved = !panel.conf.snapshot().Auth.API_key.empty();
  std::string_view rejected = firstRejected(fields, key_saved);
  if (!rejected.empty()) {
    alerts += alert(tr(rejected), "alert-danger");
    return;
  }

  Config saved;
  panel.conf.update([&](Config& conf) {
    conf.Account = fields.account;
    conf.Auth.User = fields.user;
    // Checked again under the lock: the key may have gone since validation.
    if (!fields.api_key.empty() || conf.Auth.API_key.empty()) {
      conf.Auth.API_key = fields.api_key;
    }
    conf.Id = fields.store_id;
    conf.Lang = fields.lang;
    saved = conf;
  });
  initI18n(fields.lang);

  if (!writeConf(saved)) {
    printAndLog("Error writing conf.", Severity::error);
    alerts += alert(tr("conf_saved_err"), "alert-danger");
    return;
  }
  alerts += alert(tr("conf_saved"), "alert-success");
  printAndLog("Configuration saved.");
  if (linkNeedsRestart(panel.ws_server.snapshot(), saved)) {
    restartLink(panel);
  }
}

} // namespace

std::string trimFormValue(std::string_view text) {
  while (!text.empty()) {
    auto [c, length] = firstCodePoint(text);
    if (length == 0 || !isWhiteSpace(c)) {
      break;
    }
    text.remove_prefix(length);
  }
  while (size_t length = trailingSpaceLength(text)) {
    text.remove_suffix(length);
  }
  return std::string(text);
}

bool linkNeedsRestart(const WSClient::State& link, const Config& saved) {
  // A loop waiting to reconnect after a going-away close shows "error" but dials again soon:
  // its next attempt must carry the saved identity too.
  if (!linkWillDial(link.state)) {
    return false;
  }
  return link.account != saved.Account || link.id != saved.Id ||
         link.auth_user != saved.Auth.User || link.auth_key != saved.Auth.API_key;
}

namespace {

// Whether the browser marks the request as a page the user opens (a top-level navigation)
// rather than a sub-resource of some page. A page cannot set these headers; a client that sends
// none of them (an older browser, a script) counts as a navigation.
bool isTopLevelNavigation(const HttpRequest& request) {
  const auto marked_other = [&](std::string_view name, std::string_view top_level) {
    return request.hasHeader(name) && !equalsIgnoringAsciiCase(request.header(name), top_level);
  };
  return !marked_other("Sec-Fetch-Mode", "navigate") && !marked_other("Sec-Fetch-Dest", "document");
}

} // namespace

HttpResponse handleConfig(const HttpRequest& request, const PanelContext& panel) {
  std::string alerts;

  // A link from the service may name the account; it is shown for review, not saved. Only a
  // page the user opens may do so: an <img> or a fetch() on some other site's page must not
  // change the account the next reconnect authenticates with.
  std::string linked_account = isTopLevelNavigation(request)
                                   ? parseUrlEncoded(request.query()).fields.get("account")
                                   : std::string();
  if (!linked_account.empty()) {
    panel.conf.update([&](Config& conf) { conf.Account = linked_account; });
    alerts += alert(tr("please_save_config"), "alert-info");
  }

  if (request.method == "POST") {
    FormParse submitted =
        parseRequestForm(request.header("Content-Type"), request.body, request.query());
    if (!submitted.ok()) {
      printLine("Error: read data " + submitted.error, Severity::error);
      alerts += alert(tr("error_parse_form"), "alert-danger");
    } else if (submitted.fields.get("action") == "save_config") {
      saveForm(submitted.fields, panel, alerts);
    }
  }

  ReadConfResult on_disk = readConf();
  Config live = panel.conf.snapshot();
  if (!on_disk.ok()) {
    printLine("Error reading conf.", Severity::error);
    alerts += alert(tr("error_reading_conf"), "alert-danger");
  } else if (!(on_disk.conf == live)) {
    alerts += alert(tr("config_has_changed"), "alert-info");
  }

  PageFrame frame = initHTML("config");
  std::string body = frame.finalHead(tr("configuration"));
  body += alerts;
  body += form(live);
  body += frame.finalFooter("");
  return textReply(kHtmlType, std::move(body));
}
