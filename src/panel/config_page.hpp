// The configuration page: the form for account, user, API key, store id and language, its
// validation and save, the link restart and the check against the file on disk.
#pragma once

#include "link/ws_client.hpp"
#include "panel/http_message.hpp"
#include "panel/panel_context.hpp"
#include "shell/config.hpp"

#include <string>
#include <string_view>

// Handles "/config/" and everything below it, whatever the method.
HttpResponse handleConfig(const HttpRequest& request, const PanelContext& panel);

// `text` without leading and trailing white space (ASCII and Unicode, e.g. U+00A0, U+3000).
std::string trimFormValue(std::string_view text);

// A saved identity differs from the one a running link uses (connected, connecting, or waiting
// to reconnect).
bool linkNeedsRestart(const WSClient::State& link, const Config& saved);
