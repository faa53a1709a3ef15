// The control panel: a small local web site to watch and steer the link.
#pragma once

class LiveConfig;
class WSClient;

// Serves the panel on the configured address until listening fails; then prints why and returns.
void initControlPanel(LiveConfig& conf, WSClient& ws_server);
