// Filling the page scripts' placeholders.
#include "panel/page_script.hpp"

#include "panel/assets.hpp"

#include <cstdio>

std::string jsStringContent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The unsigned value keeps UTF-8 bytes from 0x80 up out of the control-character test; as a
    // negative char they would count as below 0x20 and be escaped one by one.
    auto u = static_cast<unsigned char>(c);
    // Quotes and backslashes would end or bend the string; < > & could end the script element.
    if (u < 0x20 || c == '\'' || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", u);
      out += escape;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

std::string panelUrlExpression(std::string_view host, std::string_view port,
                               std::string_view path) {
  // In the browser location.host already carries the port the page was opened with, so `port` is
  // not used in this branch.
  if (host.empty()) {
    // "http://:40009/" is no address a browser can fetch.
    return "'http://' + location.host + '" + jsStringContent(path) + "'";
  }
  return "'http://" + jsStringContent(host) + ":" + jsStringContent(port) + jsStringContent(path) +
         "'";
}

std::string pageScript(std::string_view asset_name, const ScriptValues& values,
                       const ScriptValues& expressions) {
  std::string_view source = panelAsset(asset_name);
  std::string script = "<script>\n";
  size_t pos = 0;
  while (pos < source.size()) {
    size_t open = source.find("{{", pos);
    // With no "{{" left, `close` takes npos from `open`, so the one test below covers both a
    // missing opening and a missing end, and the rest of the asset is copied as text.
    size_t close = open == std::string_view::npos ? open : source.find("}}", open + 2);
    if (close == std::string_view::npos) {
      script += source.substr(pos);
      break;
    }
    script += source.substr(pos, open - pos);
    // In "a{{port}}b" `open` is 1 and `close` is 7, so the name is the 4 characters from 3, and
    // reading goes on at 9.
    std::string_view name = source.substr(open + 2, close - open - 2);
    const std::string* value = nullptr;
    const std::string* expression = nullptr;
    // The loop does not stop at a match, so the last of several entries with the same key wins.
    for (const auto& [key, text] : values) {
      if (key == name) {
        value = &text;
      }
    }
    for (const auto& [key, code] : expressions) {
      if (key == name) {
        expression = &code;
      }
    }
    // A name found in both lists takes the escaped value. Inserted text goes straight to the
    // output and is not searched again, so a "{{" inside a value is never expanded.
    if (value) {
      script += jsStringContent(*value);
    } else if (expression) {
      script += *expression;
    } else {
      script += source.substr(open, close + 2 - open);
    }
    pos = close + 2;
  }
  script += "</script>";
  return script;
}
