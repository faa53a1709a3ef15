// The log page: the application log in the page, and as JSON for the page's two-second poll.
#pragma once

#include "panel/http_message.hpp"
#include "panel/panel_context.hpp"

#include <string>
#include <string_view>

// Handles "/log/" and everything below it, whatever the method.
HttpResponse handleLog(const HttpRequest& request, const PanelContext& panel);

// {"error": 0, "log": "…"} for a log block.
std::string logPollReply(std::string_view log_block);
