// The run: language, link, interrupt watcher and the control panel.
#pragma once

#include "shell/config.hpp"

// Returns only when the control panel server has stopped.
void run(Config conf);
