// HTML escaping for every text that goes into a page.
#pragma once

#include <string>
#include <string_view>

// Escapes & < > " ' as character references.
std::string htmlEscape(std::string_view text);
