// Events the shop should find again on the log page are printed and logged with the same text.
#pragma once

#include "shell/console.hpp"

#include <string_view>

// Prints `line` on the console and adds it to app_log.
void printAndLog(std::string_view line, Severity severity = Severity::info);
