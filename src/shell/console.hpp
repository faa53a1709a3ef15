// Console output: every message is one whole line on standard output.
#pragma once

#include <string>
#include <string_view>

// Writes `line` and a line feed in one piece and flushes, so that lines printed by several
// threads never interleave.
void printLine(std::string_view line);

// While one lives on a thread, that thread's lines are gathered and written, in their order and
// in one piece, when it ends. The link holds one over a print job's first steps, so that the
// console write comes after the printer has the job, not on the way to it.
class ConsoleBatch {
public:
  ConsoleBatch();
  ~ConsoleBatch();
  ConsoleBatch(const ConsoleBatch&) = delete;
  ConsoleBatch& operator=(const ConsoleBatch&) = delete;

private:
  bool outermost_;
};
