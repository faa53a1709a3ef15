// What the agent does with each message the relay sends.
#pragma once

#include <string_view>

// Decodes one message and acts on it (authentication result, print job, server error),
// reporting every outcome itself. Nothing it meets ends the link.
void handleMessage(std::string_view data);
