// What every page handler is given: the shared objects and the panel's own address.
#pragma once

#include <chrono>
#include <string>

class LiveConfig;
class WSClient;

struct PanelContext {
  LiveConfig& conf;
  WSClient& ws_server;
  // Copies of ControlPanel.Host and .Port taken when the server was set up; later saves of the
  // configuration do not move the panel.
  std::string host;
  std::string port;
  // How long a start from the page form waits before drawing the page, so that the new link
  // status is already there.
  std::chrono::milliseconds start_pause{1000};
};
