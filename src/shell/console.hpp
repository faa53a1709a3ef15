// Console output: every message is one whole line on standard output.
#pragma once

#include <string_view>

// Writes `line` and a line feed in one piece and flushes, so that lines printed by several
// threads never interleave.
void printLine(std::string_view line);
