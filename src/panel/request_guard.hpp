// Who may use the panel: any web page the user visits can send requests to it, so requests that
// come through a foreign host name (DNS rebinding) or post from a foreign page are refused.
#pragma once

#include "panel/http_message.hpp"

#include <string_view>

// True when the Host header names an IP address literal, "localhost" or the panel's configured
// host (the port is not looked at). A request without Host passes: no browser sends one.
bool hostAllowed(std::string_view host_header, std::string_view panel_host);

// True unless the request is a POST whose Origin (or, without one, its Referer's origin) is not
// one of the panel's own: "http://" + (panel host | localhost | 127.0.0.1 | [::1]) + ":" + port,
// or exactly "http://" + the request's own Host header when that Host passes hostAllowed (a
// page opened at the machine's LAN address posts from that address).
bool originAllowed(const HttpRequest& request, std::string_view panel_host,
                   std::string_view panel_port);
