// The log page handler.
#include "panel/log_page.hpp"

#include "panel/form.hpp"
#include "panel/page_frame.hpp"
#include "panel/page_script.hpp"
#include "shell/app_log.hpp"
#include "shell/json_writer.hpp"

std::string logPollReply(std::string_view log_block) {
  std::string reply = "{\"error\": 0, \"log\": ";
  appendJsonString(reply, log_block);
  reply += "}";
  return reply;
}

HttpResponse handleLog(const HttpRequest& request, const PanelContext& panel) {
  std::string log_markup = app_log.getAllAsHTML();
  // An empty log gives an empty block, not an empty div, so the poll then carries an empty string.
  std::string log_block = log_markup.empty() ? "" : "<div>" + log_markup + "</div>";

  // Only the exact value "1" selects the JSON reply; anything else gets the full page.
  if (parseUrlEncoded(request.query()).fields.get("ajax") == "1") {
    HttpResponse reply = textReply(kPlainType, logPollReply(log_block));
    // Lets a page opened through localhost read the reply even when the polled address names
    // another host, which browsers treat as a different origin.
    reply.setHeader("Access-Control-Allow-Origin", "http://localhost:" + panel.port);
    return reply;
  }

  PageFrame frame = initHTML("log");
  std::string body = frame.finalHead("Logs");
  body += log_block;
  body += frame.finalFooter(pageScript(
      "log.js", {}, {{"log_url", panelUrlExpression(panel.host, panel.port, "/log/?ajax=1")}}));
  return textReply(kHtmlType, std::move(body));
}
