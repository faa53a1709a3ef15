// initControlPanel: the banner, then the panel served on the main thread until listening fails.
#include "panel/control_panel.hpp"

#include "panel/http_server.hpp"
#include "panel/panel_site.hpp"
#include "shell/config.hpp"
#include "shell/console.hpp"
#include "shell/systemd_notify.hpp"

#include <memory>
#include <string>

namespace {

std::string banner(const std::string& host, const std::string& port) {
  const std::string rule = ">" + std::string(79, '-');
  // Printed as one piece; printLine ends it with the last of its line feeds.
  return "\n" + rule + "\n>\n>  Configuration interface: http://" + host + ":" + port + "/\n>\n" +
         rule + "\n";
}

} // namespace

void initControlPanel(LiveConfig& conf, WSClient& ws_server) {
  Config settings = conf.snapshot();
  // Shared with every connection thread, which may outlive this call by a moment.
  auto site = std::make_shared<const PanelSite>(
      PanelContext{conf, ws_server, settings.ControlPanel.Host, settings.ControlPanel.Port});
  HttpServer server([site](const HttpRequest& request) { return site->handle(request); });

  printLine(banner(settings.ControlPanel.Host, settings.ControlPanel.Port));
  std::string error = server.listen(settings.ControlPanel.Host, settings.ControlPanel.Port);
  if (error.empty()) {
    // Under systemd, units ordered after the agent start once its panel listens.
    notifySystemd("READY=1");
    error = server.run();
  }
  printLine(error);
}
