// Console output in whole lines.
#include "shell/console.hpp"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::mutex console_mutex;

// The lines a ConsoleBatch of this thread gathers; the buffer is kept for the next batch.
thread_local bool batching = false;
thread_local std::string batched;

enum class Prefixes { undecided, off, on };
std::atomic<Prefixes> prefixes{Prefixes::undecided};

bool journalPrefixesOn() {
  Prefixes now = prefixes.load(std::memory_order_relaxed);
  if (now == Prefixes::undecided) {
    // systemd documents JOURNAL_STREAM for exactly this: a service whose output it may be
    // handed on to (a pipe, a terminal) must not put level prefixes there.
    now = isJournalStream(STDOUT_FILENO, std::getenv("JOURNAL_STREAM")) ? Prefixes::on
                                                                        : Prefixes::off;
    prefixes.store(now, std::memory_order_relaxed);
  }
  return now == Prefixes::on;
}

// Appends `line` and its line feed; under the journal every line of it gets the prefix, so that
// a line carrying several (the panel's banner) keeps its level throughout.
void appendLine(std::string& out, std::string_view line, Severity severity) {
  if (!journalPrefixesOn()) {
    out.append(line);
    out.push_back('\n');
    return;
  }
  const std::string_view prefix = journalPrefix(severity);
  for (;;) {
    const auto end = line.find('\n');
    out.append(prefix);
    out.append(line.substr(0, end));
    out.push_back('\n');
    if (end == std::string_view::npos) {
      return;
    }
    line.remove_prefix(end + 1);
  }
}

void writeOut(const std::string& text) {
  std::lock_guard lock(console_mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

} // namespace

std::string_view journalPrefix(Severity severity) {
  switch (severity) {
  case Severity::error:
    return "<3>";
  case Severity::warning:
    return "<4>";
  case Severity::info:
    return "<6>";
  }
  return "<6>";
}

bool isJournalStream(int fd, const char* journal_stream) {
  if (journal_stream == nullptr) {
    return false;
  }
  std::uintmax_t device = 0;
  std::uintmax_t inode = 0;
  char rest = 0;
  if (std::sscanf(journal_stream, "%" SCNuMAX ":%" SCNuMAX "%c", &device, &inode, &rest) != 2) {
    return false;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    return false;
  }
  return static_cast<std::uintmax_t>(status.st_dev) == device &&
         static_cast<std::uintmax_t>(status.st_ino) == inode;
}

void useJournalPrefixes(bool on) {
  prefixes.store(on ? Prefixes::on : Prefixes::off, std::memory_order_relaxed);
}

void printLine(std::string_view line, Severity severity) {
  if (batching) {
    appendLine(batched, line, severity);
    return;
  }
  std::string whole;
  whole.reserve(line.size() + 5);
  appendLine(whole, line, severity);
  writeOut(whole);
}

ConsoleBatch::ConsoleBatch() : outermost_(!batching) {
  batching = true;
}

ConsoleBatch::~ConsoleBatch() {
  if (!outermost_) {
    return;
  }
  batching = false;
  if (!batched.empty()) {
    writeOut(batched);
    batched.clear();
  }
}
