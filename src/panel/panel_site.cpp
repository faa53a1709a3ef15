// Route registration and the checks every request passes first.
#include "panel/panel_site.hpp"

#include "panel/assets.hpp"
#include "panel/config_page.hpp"
#include "panel/home_page.hpp"
#include "panel/log_page.hpp"
#include "panel/request_guard.hpp"

namespace {

HttpResponse forbidden() {
  HttpResponse reply = textReply(kPlainType, "Forbidden\n");
  reply.status = 403;
  return reply;
}

} // namespace

HttpResponse serveStyleSheet(const HttpRequest& /*request*/) {
  return textReply("text/css", std::string(panelAsset("style.css")));
}

HttpResponse serveRequestScript(const HttpRequest& /*request*/) {
  return textReply("application/javascript", std::string(panelAsset("ajax.js")));
}

PanelSite::PanelSite(PanelContext context) : context_(std::move(context)) {
  router_.add("/style.css", serveStyleSheet);
  router_.add("/ajax.js", serveRequestScript);
  router_.add("/", [this](const HttpRequest& request) { return handleHome(request, context_); });
  router_.add("/log/", [this](const HttpRequest& request) { return handleLog(request, context_); });
  router_.add("/config/",
              [this](const HttpRequest& request) { return handleConfig(request, context_); });
}

HttpResponse PanelSite::handle(const HttpRequest& request) const {
  // Any web page can make the browser call us: refuse names that are not ours (DNS
  // rebinding) and posts from pages that are not ours.
  if (!hostAllowed(request.header("Host"), context_.host) ||
      !originAllowed(request, context_.host, context_.port)) {
    return forbidden();
  }
  return router_.serve(request);
}
