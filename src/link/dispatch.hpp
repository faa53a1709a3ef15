// What the agent does with each message the relay sends.
#pragma once

#include <functional>
#include <string_view>

class Printers;

// Decodes one message and acts on it (authentication result, print job, server error),
// reporting every outcome itself. Nothing it meets ends the link. `done` runs on the printers'
// io_context once the message is handled completely, never inside this call.
void handleMessage(std::string_view data, Printers& printers, std::function<void()> done);
