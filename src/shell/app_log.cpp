// The application log's ring of time-stamped lines.
#include "shell/app_log.hpp"

#include "shell/html_escape.hpp"

#include <algorithm>
#include <ctime>

// Never destroyed: detached threads may still log while the process ends.
AppLog& app_log = *new AppLog(250);

AppLog::AppLog(int size) : data(std::max(size, 1)), size(std::max(size, 1)) {}

namespace {

// "YYYY-MM-DD hh:mm:ss" in the process's local time zone.
std::string localTimeStamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return {text, length};
}

} // namespace

void AppLog::add(std::string_view value) {
  // The stamp is taken under the lock so that lines keep the order of their stamps.
  std::lock_guard lock(mu);
  std::string line = "[" + localTimeStamp() + "] ";
  line += value;
  data[index] = std::move(line);
  index = (index + 1) % size;
}

std::string AppLog::getAllAsHTML() const {
  std::lock_guard lock(mu);
  std::string html;
  for (int i = 0; i < size; ++i) {
    const std::string& line = data[(index + i) % size];
    if (line.empty()) {
      continue;
    }
    html += htmlEscape(line);
    html += "<br>";
  }
  return html;
}
