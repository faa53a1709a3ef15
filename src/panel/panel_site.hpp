// The panel as one request-to-reply function: the host and origin checks, then the five routes.
#pragma once

#include "panel/http_message.hpp"
#include "panel/panel_context.hpp"
#include "panel/router.hpp"

class PanelSite {
public:
  explicit PanelSite(PanelContext context);
  PanelSite(const PanelSite&) = delete;
  PanelSite& operator=(const PanelSite&) = delete;

  HttpResponse handle(const HttpRequest& request) const;

private:
  PanelContext context_;
  Router router_;
};

// "/style.css" and "/ajax.js": the asset with its content type and nothing else.
HttpResponse serveStyleSheet(const HttpRequest& request);
HttpResponse serveRequestScript(const HttpRequest& request);
