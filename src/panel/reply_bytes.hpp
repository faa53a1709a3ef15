// The panel's replies as they go on the wire, built whole before they are written so that the
// event loop writes one buffer and the bytes can be checked without a socket.
#pragma once

#include "panel/http_message.hpp"

#include <string>

// `reply` for a request of HTTP `version` (10 or 11); `head_only` keeps the headers, the full
// body's length included, and leaves the body out.
std::string replyBytes(const HttpResponse& reply, unsigned version, bool keep_alive,
                       bool head_only);

// A plain-text refusal that closes the connection: "413 Request Entity Too Large" and the like,
// for 400, 413, 431 and 503.
std::string refusalBytes(int status);

// The interim answer to "Expect: 100-continue".
std::string continueBytes();
