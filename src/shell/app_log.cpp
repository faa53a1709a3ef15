// The application log's ring of time-stamped lines.
#include "shell/app_log.hpp"

#include "shell/html_escape.hpp"

#include <algorithm>
#include <array>
#include <ctime>

// Never destroyed: detached threads may still log while the process ends.
AppLog& app_log = *new AppLog(250);

AppLog::AppLog(int size) : data(std::max(size, 1)), size(std::max(size, 1)) {}

const std::string& AppLog::prefixFor(std::time_t now) {
  if (now != prefix_second || prefix.empty()) {
    std::tm local{};
    localtime_r(&now, &local);
    std::array<char, 32> text{};
    const std::size_t length =
        std::strftime(text.data(), text.size(), "[%Y-%m-%d %H:%M:%S] ", &local);
    prefix.assign(text.data(), length);
    prefix_second = now;
  }
  return prefix;
}

void AppLog::add(std::string_view value) {
  // The stamp is taken under the lock so that lines keep the order of their stamps.
  std::lock_guard lock(mu);
  const std::string& stamp = prefixFor(std::time(nullptr));
  std::string line;
  line.reserve(stamp.size() + value.size());
  line += stamp;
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
