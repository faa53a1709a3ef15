// Opening the WebSocket connection to the relay: name lookup, the proxy's tunnel, TCP, TLS, the
// upgrade and its answer, redirects, all under one time limit, on the link's io_context.
#pragma once

#include "link/ws_session.hpp"
#include "link/ws_settings.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace boost::asio {
class io_context;
}

struct WsOpenResult {
  std::shared_ptr<WsSession> connection; // null when the open failed
  std::string error;                     // why, when it failed
  bool cancelled = false;                // ended by WsOpening::cancel()
};
using WsOpenHandler = std::function<void(WsOpenResult)>;

// An open in progress. cancel() ends it at once: its handler runs with `cancelled` set.
class WsOpening {
public:
  virtual ~WsOpening() = default;
  virtual void cancel() = 0;
};

// Dials `url` (ws:// or wss://) offering `subprotocol`, through the HTTP proxy the environment
// names for it, if any; `handler` runs once, on `io`, when the connection is open, has failed,
// has run out of time or was cancelled.
std::shared_ptr<WsOpening> openWsSession(boost::asio::io_context& io, const std::string& url,
                                         std::string_view subprotocol, const WsSettings& settings,
                                         WsOpenHandler handler);
