// initControlPanel: the banner, then the panel served on the main thread until listening fails.
#include "panel/control_panel.hpp"

#include "panel/http_server.hpp"
#include "panel/panel_site.hpp"
#include "shell/config.hpp"
#include "shell/console.hpp"
#include "shell/systemd_notify.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <sys/resource.h>

namespace {

// The panel holds up to 1024 connections, and the link, printers and lpr need descriptors of
// their own beside them: more than the usual soft limit of 1024. Returns the limit now in force
// (0 when it cannot be read).
rlim_t raiseDescriptorLimit(rlim_t wanted) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) {
    return 0;
  }
  if (files.rlim_cur < wanted) {
    rlim_t raised = files.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, files.rlim_max);
    rlimit asked{raised, files.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &asked) == 0) {
      files.rlim_cur = raised;
    }
  }
  return files.rlim_cur;
}

std::string banner(const std::string& host, const std::string& port) {
  const std::string rule = ">" + std::string(79, '-');
  // Printed as one piece; printLine ends it with the last of its line feeds.
  return "\n" + rule + "\n>\n>  Configuration interface: http://" + host + ":" + port + "/\n>\n" +
         rule + "\n";
}

} // namespace

void initControlPanel(LiveConfig& conf, WSClient& ws_server) {
  Config settings = conf.snapshot();
  // Held by the server's handler; the server waits for running handlers before it goes.
  auto site = std::make_shared<const PanelSite>(
      PanelContext{conf, ws_server, settings.ControlPanel.Host, settings.ControlPanel.Port});
  HttpServerSettings limits;
  rlim_t descriptors = raiseDescriptorLimit(static_cast<rlim_t>(limits.max_connections) * 4);
  if (descriptors != 0 && descriptors != RLIM_INFINITY) {
    // Where the system allows fewer, the panel keeps half of them free for printing.
    limits.max_connections = std::min<std::size_t>(limits.max_connections, descriptors / 2);
  }
  HttpServer server([site](const HttpRequest& request) { return site->handle(request); }, limits);

  printLine(banner(settings.ControlPanel.Host, settings.ControlPanel.Port));
  std::string error = server.listen(settings.ControlPanel.Host, settings.ControlPanel.Port);
  if (error.empty()) {
    // Under systemd, units ordered after the agent start once its panel listens.
    notifySystemd("READY=1");
    error = server.run();
  }
  printLine(error, Severity::error);
}
