// The control panel's connection buttons as the home page's script presses them: a POST of
// ajax=1&action=... from the panel's own origin.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

struct PanelReply {
  bool answered = false;
  std::string body;
  std::string error;
};

PanelReply postPanelAction(std::uint16_t port, const std::string& action,
                           std::chrono::milliseconds limit);

// The link's status word from the panel ("connected", ...), or empty when the panel did not
// answer.
std::string panelStatus(std::uint16_t port);
