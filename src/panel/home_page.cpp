// The home page handler, its status blocks and its JSON replies.
#include "panel/home_page.hpp"

#include "link/ws_client.hpp"
#include "panel/form.hpp"
#include "panel/page_frame.hpp"
#include "panel/page_script.hpp"
#include "shell/config.hpp"
#include "shell/console.hpp"
#include "shell/html_escape.hpp"
#include "shell/json_writer.hpp"
#include "shell/locale.hpp"

namespace {

// Answers home page requests with HTML that shows the link's status and one start or stop button,
// or with short JSON texts for ajax posts. handleHome chooses by method, then by the action and
// ajax fields. HTML replies go through page, which snapshots the link and lets statusBlock pick
// the texts for block. Since block inserts its arguments unescaped, the server address is escaped
// before it gets there. Start and stop act on the link and live configuration shared through
// PanelContext, so they must run before the page is built for it to show their effect.
std::string block(std::string_view status_class, std::string_view line, std::string_view form_class,
                  std::string_view button_class, std::string_view button_value,
                  std::string_view button_text) {
  std::string text = "\t<div class=\"status ";
  text += status_class;
  text += " text-bold\">";
  text += line;
  text += "</div>\n\t<form action=\"/\" method=\"post\"";
  if (!form_class.empty()) {
    text += " class=\"";
    text += form_class;
    text += "\"";
  }
  text += ">\n\t\t<button class=\"";
  text += button_class;
  text += "\" type=\"submit\" name=\"action\" value=\"";
  text += button_value;
  text += "\">";
  text += button_text;
  text += "</button>\n\t</form>\n";
  return text;
}

// Called for each page built, so the labels are looked up with tr anew every time.
std::string pageScriptFor(const PanelContext& panel) {
  return pageScript("home.js",
                    {
                        {"disconnected", tr("disconnected")},
                        {"connect", tr("connect")},
                        {"connecting", tr("connecting")},
                        {"stop", tr("stop")},
                        {"connected", tr("connected")},
                        {"disconnect", tr("disconnect")},
                        {"error", tr("error")},
                        {"unknown_status", tr("unknown_status")},
                        {"error_server_down", tr("error_server_down")},
                        {"error_server_response", tr("error_server_response")},
                        {"error_request_error", tr("error_request_error")},
                    },
                    {{"status_url", panelUrlExpression(panel.host, panel.port, "/")}});
}

HttpResponse page(const PanelContext& panel, std::string_view alert_box) {
  PageFrame frame = initHTML("home");
  std::string body = frame.finalHead(tr("status"));
  // Status and address are both taken from this one State, so the block does not mix two separate
  // reads of the link.
  WSClient::State link = panel.ws_server.snapshot();
  body += alert_box;
  body += statusBlock(link.status(), link.server_addr);
  body += frame.finalFooter(pageScriptFor(panel));
  return textReply(kHtmlType, std::move(body));
}

void allowLocalhostOrigin(HttpResponse& reply, const PanelContext& panel) {
  reply.setHeader("Access-Control-Allow-Origin", "http://localhost:" + panel.port);
}

// Reloads the file into the live configuration and starts the link; the danger alert when the
// file could not be read (the link starts with what is in memory).
std::string startLink(const PanelContext& panel) {
  std::string alert_box;
  ReadConfResult read = readConf();
  if (!read.ok()) {
    printLine("Error reading conf.", Severity::error);
    alert_box = alert(tr("error_reading_conf"), "alert-danger");
  } else {
    // Comes before the start below, so that the link is handed the file's values. An account that
    // a link to the configuration page put in memory without saving gives way to the one on file.
    panel.conf.load(read.conf);
  }
  panel.ws_server.start(panel.conf);
  return alert_box;
}

} // namespace

// The button offers the way out of the present state: stop while connected or connecting, start
// otherwise.
std::string statusBlock(std::string_view status, std::string_view server_addr) {
  if (status == "connected") {
    return block("status-connected", tr("connected") + ": " + htmlEscape(server_addr), "mt-sm",
                 "btn btn-danger", "stop", tr("disconnect"));
  }
  if (status == "connecting") {
    return block("status-disconnected", "Connecting...", "mt-sm", "btn btn-danger", "stop",
                 tr("stop"));
  }
  if (status == "stopped") {
    return block("status-disconnected", "Disconnected", "mt-sm", "btn btn-info", "start",
                 tr("connect"));
  }
  // Any status other than the three above ends here, so an unexpected one still gets a button to
  // start the link.
  return block("status-disconnected", "Error", "", "btn btn-info", "start", tr("connect"));
}

std::string statusJson(std::string_view status, std::string_view server_addr) {
  std::string json = "{\"status\":";
  // appendJsonString supplies the quotes, so the literals hold only keys and punctuation:
  // "connected" and "a:1" give {"status":"connected","ws_server":"a:1"}.
  appendJsonString(json, status);
  json += ",\"ws_server\":";
  appendJsonString(json, server_addr);
  json += "}";
  return json;
}

HttpResponse handleHome(const HttpRequest& request, const PanelContext& panel) {
  // Browsers read only the headers of a preflight reply; the body is the ordinary home page.
  if (request.method == "OPTIONS") {
    HttpResponse reply = page(panel, "");
    allowLocalhostOrigin(reply, panel);
    reply.setHeader("Access-Control-Allow-Methods", "POST, GET, OPTIONS");
    return reply;
  }
  // The link is started or stopped only by POST; a GET with action=stop in its query just shows
  // the page.
  if (request.method != "POST") {
    return page(panel, "");
  }

  // The query is merged in after the body, so a POST may also carry action and ajax in its URL.
  FormParse form = parseRequestForm(request.header("Content-Type"), request.body, request.query());
  if (!form.ok()) {
    printLine("Error: read data " + form.error, Severity::error);
    // Fields that did decode are ignored here, so a partly readable form neither starts nor stops
    // the link.
    return HttpResponse{};
  }
  bool is_ajax = form.fields.get("ajax") == "1";
  std::string action = form.fields.get("action");

  if (action == "stop") {
    printLine("STOP requested");
    // Stopping can take up to 5 s and holds this handler's thread meanwhile; the reply is made
    // only afterwards.
    panel.ws_server.stop();
    return is_ajax ? textReply(kPlainType, "{\"status\":\"stopped\"}") : page(panel, "");
  }
  if (action == "start") {
    std::string alert_box = startLink(panel);
    if (is_ajax) {
      // Sent as soon as start returns, without the pause below; a later "status" request tells
      // what became of the link.
      return textReply(kPlainType, "{\"status\":\"started\"}");
    }
    // Gives the link time to get under way, so that the snapshot taken by page shows more than the
    // first instant after the start.
    std::this_thread::sleep_for(panel.start_pause);
    return page(panel, alert_box);
  }
  // Without ajax, an unknown or absent action, and "status" too, simply shows the page.
  if (!is_ajax) {
    return page(panel, "");
  }
  if (action == "status") {
    WSClient::State link = panel.ws_server.snapshot();
    HttpResponse reply = textReply(kPlainType, statusJson(link.status(), link.server_addr));
    // Besides the OPTIONS reply, this is the only one that carries the origin header; the start
    // and stop replies go without it.
    allowLocalhostOrigin(reply, panel);
    return reply;
  }
  return HttpResponse{};
}
