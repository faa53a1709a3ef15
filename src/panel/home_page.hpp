// The home page: the link status, the connect/disconnect button and the JSON actions that the
// page's script uses to poll and steer the link.
#pragma once

#include "panel/http_message.hpp"
#include "panel/panel_context.hpp"

#include <string>
#include <string_view>

// Handles "/" and every path no other route takes, whatever the method.
HttpResponse handleHome(const HttpRequest& request, const PanelContext& panel);

// The status block drawn for a link status and server address.
std::string statusBlock(std::string_view status, std::string_view server_addr);

// {"status":"…","ws_server":"…"} with both strings JSON-escaped.
std::string statusJson(std::string_view status, std::string_view server_addr);
