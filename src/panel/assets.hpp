// The style sheet and scripts of the control panel, compiled in from src/panel/assets.
#pragma once

#include <string_view>

// The whole text of the asset file `name` ("style.css", "ajax.js", ...); empty when unknown.
std::string_view panelAsset(std::string_view name);
