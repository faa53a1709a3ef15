// Console output: every message is one whole line on standard output.
#pragma once

#include <string>
#include <string_view>

// How serious a line is. On a terminal or a pipe it changes nothing; when standard output is
// systemd's journal, each line starts with the journal's level prefix ("<3>", "<4>", "<6>"), so
// that `journalctl -p warning` lists the faults.
enum class Severity {
  error,   // something failed: an open, a close that ends the link, a dropped job
  warning, // something went wrong and is being handled: a kept job, a close that comes back
  info,
};

// The journal's prefix for a severity: "<3>", "<4>" or "<6>".
std::string_view journalPrefix(Severity severity);

// Writes `line` and a line feed in one piece and flushes, so that lines printed by several
// threads never interleave.
void printLine(std::string_view line, Severity severity = Severity::info);

// Whether `fd` is the stream that `journal_stream` (JOURNAL_STREAM's "DEVICE:INODE") names.
bool isJournalStream(int fd, const char* journal_stream);

// Whether the lines get the journal's level prefix. Decided from standard output and
// JOURNAL_STREAM at the first line printed; tests set it.
void useJournalPrefixes(bool on);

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
