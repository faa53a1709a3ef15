// Console output in whole lines.
#include "shell/console.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace {

std::mutex console_mutex;

// The lines a ConsoleBatch of this thread gathers; the buffer is kept for the next batch.
thread_local bool batching = false;
thread_local std::string batched;

void writeOut(const std::string& text) {
  std::lock_guard lock(console_mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

} // namespace

void printLine(std::string_view line) {
  if (batching) {
    batched.append(line);
    batched.push_back('\n');
    return;
  }
  std::string whole(line);
  whole += '\n';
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
