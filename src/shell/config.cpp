// The configuration record, where conf.json lives, and reading and writing that file.
#include "shell/config.hpp"

#include "build_info.hpp"
#include "shell/ascii_case.hpp"
#include "shell/console.hpp"
#include "shell/file_io.hpp"
#include "shell/json_writer.hpp"
#include "shell/print_and_log.hpp"

#include <boost/json.hpp>
#include <cerrno>
#include <sys/stat.h>

namespace json = boost::json;

// Never destroyed: the link thread may still quote it while the process ends.
std::string& conf_file_path = *new std::string;

namespace {

// Serialises every read and write of the file: a read never meets a save half done, and two
// saves never interleave.
std::mutex conf_file_mutex;

// ---- Decoding -----------------------------------------------------------------------------

const char* kindName(const json::value& value) {
  switch (value.kind()) {
  case json::kind::null:
    return "null";
  case json::kind::bool_:
    return "a boolean";
  case json::kind::int64:
  case json::kind::uint64:
  case json::kind::double_:
    return "a number";
  case json::kind::string:
    return "a string";
  case json::kind::array:
    return "an array";
  case json::kind::object:
    return "an object";
  }
  return "an unknown value";
}

// Which of `names` the key `key` stands for: its exact spelling first, else any letter case.
int matchKey(std::string_view key, std::initializer_list<std::string_view> names) {
  // The result is an index into `names`, so a caller's case labels must follow the order of its
  // list. With {"Host", "Port", "Secure"}, "port" matches nothing in the first pass and gives 1 in
  // the second.
  int position = 0;
  for (std::string_view name : names) {
    if (key == name) {
      return position;
    }
    ++position;
  }
  position = 0;
  for (std::string_view name : names) {
    if (equalsIgnoringAsciiCase(key, name)) {
      return position;
    }
    ++position;
  }
  // No case label takes -1, so callers pass over an unknown key without an error.
  return -1;
}

// Collects the first problem; decoding goes on past a bad value so the other fields still count.
struct Decoder {
  // Empty means no problem so far; decodeConfig tests it once the whole document has been walked.
  std::string error;

  void fail(std::string text) {
    if (error.empty()) {
      error = std::move(text);
    }
  }

  // "Server" and "Port" give "Server.Port"; an empty prefix gives the bare key. The key is spelled
  // as in the file, so an error quotes what the user typed.
  static std::string where(std::string_view prefix, std::string_view key) {
    std::string name(prefix);
    if (!name.empty()) {
      name += '.';
    }
    name += key;
    return name;
  }

  void text(const json::value& value, std::string& field, const std::string& name) {
    // A null counts as a key that is not there: the field keeps what it had, and no error is
    // recorded.
    if (value.is_null()) {
      return;
    }
    // Numbers are not converted: "Port": 443 inside "Server" records "Server.Port": expected a
    // string, got a number. The field stays as it was.
    if (!value.is_string()) {
      fail("\"" + name + "\": expected a string, got " + kindName(value));
      return;
    }
    const json::string& decoded = value.get_string();
    field.assign(decoded.data(), decoded.size());
  }

  // Calls `member(key, value, name)` for each member of a group, or records why it is no group.
  template <class Member>
  void group(const json::value& value, const std::string& name, Member&& member) {
    if (value.is_null()) {
      return;
    }
    if (!value.is_object()) {
      fail("\"" + name + "\": expected an object, got " + kindName(value));
      return;
    }
    // Members come in the file's order. When two keys differ only in letter case, both reach the
    // same field and the later one stays.
    for (const json::key_value_pair& item : value.get_object()) {
      member(item.key(), item.value(), where(name, item.key()));
    }
  }

  void server(const json::value& value, Config::ServerGroup& server, const std::string& name) {
    group(value, name, [&](std::string_view key, const json::value& item, const std::string& at) {
      // A key outside the list is ignored, so a file with extra keys still loads; encodeConfig
      // does not write them, so the next save drops them.
      switch (matchKey(key, {"Host", "Port", "Secure"})) {
      case 0:
        return text(item, server.Host, at);
      case 1:
        return text(item, server.Port, at);
      case 2:
        return text(item, server.Secure, at);
      }
    });
  }

  void controlPanel(const json::value& value, Config::ControlPanelGroup& panel,
                    const std::string& name) {
    group(value, name, [&](std::string_view key, const json::value& item, const std::string& at) {
      switch (matchKey(key, {"Host", "Port"})) {
      case 0:
        return text(item, panel.Host, at);
      case 1:
        return text(item, panel.Port, at);
      }
    });
  }

  void auth(const json::value& value, Config::AuthGroup& auth, const std::string& name) {
    group(value, name, [&](std::string_view key, const json::value& item, const std::string& at) {
      switch (matchKey(key, {"User", "API_key"})) {
      case 0:
        return text(item, auth.User, at);
      case 1:
        return text(item, auth.API_key, at);
      }
    });
  }

  void config(const json::object& top, Config& conf) {
    for (const json::key_value_pair& item : top) {
      const std::string at(item.key());
      // These positions pair with the cases below: a new top-level key needs its name here, a case
      // at the same position, and a line in encodeConfig.
      switch (matchKey(item.key(), {"Server", "Account", "Id", "ControlPanel", "Auth", "Lang"})) {
      case 0:
        server(item.value(), conf.Server, at);
        break;
      case 1:
        text(item.value(), conf.Account, at);
        break;
      case 2:
        text(item.value(), conf.Id, at);
        break;
      case 3:
        controlPanel(item.value(), conf.ControlPanel, at);
        break;
      case 4:
        auth(item.value(), conf.Auth, at);
        break;
      case 5:
        text(item.value(), conf.Lang, at);
        break;
      }
    }
  }
};

// "syntax error at line 3, column 5", counting from 1 in bytes.
std::string syntaxErrorText(std::string_view text, size_t offset, const std::string& message) {
  offset = std::min(offset, text.size());
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return message + " at line " + std::to_string(line) + ", column " +
         std::to_string(offset - line_start + 1);
}

// ---- Reading and writing the file ---------------------------------------------------------

} // namespace

void Config::loadDefaults() {
  Lang = "en";
  Server.Host = kDefaultRelayHost;
  Server.Port = "443";
  Server.Secure = "yes";
  // The Id and Lang set here are the same values decodeConfig puts in for empty ones; change them
  // together.
  Id = "1";
  Auth.User.clear();
  Auth.API_key.clear();
  ControlPanel.Host = "127.0.0.1";
  ControlPanel.Port = "40009";
}

// Fields are copied by name, so a new one in Config has to be added here by hand, while the
// defaulted operator== picks it up by itself. Account must be set separately by a caller that
// wants it changed.
void Config::load(const Config& other) {
  Lang = other.Lang;
  Server = other.Server;
  Id = other.Id;
  Auth = other.Auth;
  ControlPanel = other.ControlPanel;
}

// Call this before the first readConf or writeConf and before other threads use the path: it sets
// conf_file_path without taking conf_file_mutex.
void getConfDir() {
  struct stat status {};
  // Only a definite "not there" selects the system-wide file; any other answer, also a failed
  // question, means something is at ./conf.json and the user meant it.
  if (::stat(std::string(kLocalConfPath).c_str(), &status) != 0 && errno == ENOENT) {
    conf_file_path = kSystemConfPath;
    return;
  }
  conf_file_path = kLocalConfPath;
  printAndLog("! Found local conf file, using it");
}

ReadConfResult decodeConfig(std::string_view text) {
  // The record starts with empty texts, not with loadDefaults, so a host or port absent from the
  // file comes back empty.
  ReadConfResult result;
  json::parser parser;
  boost::system::error_code ec;
  // The text must be one complete JSON document: an empty or cut-off file, or anything but white
  // space after the end, sets `ec`. The parser has no value to release then, hence the return
  // before release().
  size_t consumed = parser.write(text.data(), text.size(), ec);
  if (ec) {
    result.error = syntaxErrorText(text, consumed, ec.message());
    return result;
  }
  json::value document = parser.release();
  if (!document.is_object()) {
    result.error = std::string("expected an object at the top level, got ") + kindName(document);
    return result;
  }

  Decoder decoder;
  decoder.config(document.get_object(), result.conf);
  // The fields that did decode are returned along with the error, but Id and Lang do not get their
  // defaults on this path.
  if (!decoder.error.empty()) {
    result.error = std::move(decoder.error);
    return result;
  }
  // Catches a missing key, a null and an empty string alike, since all three leave the text empty.
  if (result.conf.Id.empty()) {
    result.conf.Id = "1";
  }
  if (result.conf.Lang.empty()) {
    result.conf.Lang = "en";
  }
  return result;
}

ReadConfResult readConf() {
  std::lock_guard lock(conf_file_mutex);
  FileText file = readWholeFile(conf_file_path);
  if (!file.error.empty()) {
    // The caller gets an empty record here, not the defaults, so it must look at ok() before using
    // it.
    return {Config{}, std::move(file.error)};
  }
  ReadConfResult result = decodeConfig(file.text);
  if (!result.ok()) {
    // decodeConfig knows only the text, so the path is put in front here, as in "./conf.json: "
    // followed by the problem.
    result.error = conf_file_path + ": " + result.error;
  }
  return result;
}

// Each key must be one the Decoder's lists recognise, or a saved value would be lost on the next
// read. Empty texts are written as empty strings rather than left out.
std::string encodeConfig(const Config& conf) {
  JsonWriter writer(2);
  writer.beginObject();
  writer.key("Server").beginObject();
  writer.key("Host").value(conf.Server.Host);
  writer.key("Port").value(conf.Server.Port);
  writer.key("Secure").value(conf.Server.Secure);
  writer.endObject();
  writer.key("Account").value(conf.Account);
  writer.key("Id").value(conf.Id);
  writer.key("ControlPanel").beginObject();
  writer.key("Host").value(conf.ControlPanel.Host);
  writer.key("Port").value(conf.ControlPanel.Port);
  writer.endObject();
  writer.key("Auth").beginObject();
  writer.key("User").value(conf.Auth.User);
  writer.key("API_key").value(conf.Auth.API_key);
  writer.endObject();
  writer.key("Lang").value(conf.Lang);
  writer.endObject();
  return writer.text() + "\n";
}

bool writeConf(const Config& conf) {
  const std::string text = encodeConfig(conf);
  std::string error;
  {
    // Only the replacement needs the lock: the text is made before it and the error printed after
    // it, so a slow console does not hold up other readers and writers of the file.
    std::lock_guard lock(conf_file_mutex);
    error = replaceFile(conf_file_path, text);
  }
  if (!error.empty()) {
    printLine(error, Severity::error);
    return false;
  }
  return true;
}
