// The configuration record, conf.json where it lives, and reading and writing it.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

// Ten texts; conf.json mirrors the record key for key, in this order.
struct Config {
  struct ServerGroup {
    std::string Host;
    std::string Port;
    std::string Secure; // "no" selects ws://, anything else wss://
    bool operator==(const ServerGroup&) const = default;
  };
  struct ControlPanelGroup {
    std::string Host;
    std::string Port;
    bool operator==(const ControlPanelGroup&) const = default;
  };
  struct AuthGroup {
    std::string User;
    std::string API_key;
    bool operator==(const AuthGroup&) const = default;
  };

  ServerGroup Server;
  std::string Account;
  std::string Id; // the store id
  ControlPanelGroup ControlPanel;
  AuthGroup Auth;
  std::string Lang;

  // Every field but Account takes its default.
  void loadDefaults();
  // Copies every field but Account from `other`.
  void load(const Config& other);
  // Equal when all ten texts are equal byte for byte.
  bool operator==(const Config&) const = default;
};

// The path every read and write of the configuration uses; fixed during start-up.
extern std::string& conf_file_path;
inline constexpr std::string_view kLocalConfPath = "./conf.json";
inline constexpr std::string_view kSystemConfPath = "/var/lib/ostrevan/conf.json";

// Picks ./conf.json when it is there (announcing it), else the system-wide path.
void getConfDir();

// A record and, when reading failed, why. The record is filled as far as decoding got.
struct ReadConfResult {
  Config conf;
  std::string error; // empty on success
  bool ok() const { return error.empty(); }
};

// Reads the file at conf_file_path.
ReadConfResult readConf();
// Decodes the text of a configuration file (also applies the Id and Lang defaults).
ReadConfResult decodeConfig(std::string_view text);
// The file's text for `conf`: two-space indentation, keys in record order, a final line feed.
std::string encodeConfig(const Config& conf);
// Replaces the file at conf_file_path with `conf`, all or nothing (the old file stays intact on
// any failure); a new file gets mode 0600. On failure prints the error and returns false.
bool writeConf(const Config& conf);

// The one live record of the run, shared by the link and the control panel, with its lock.
class LiveConfig {
public:
  explicit LiveConfig(Config initial) : conf_(std::move(initial)) {}

  Config snapshot() const {
    std::lock_guard lock(mu_);
    return conf_;
  }
  // Config::load under the lock.
  void load(const Config& from) {
    std::lock_guard lock(mu_);
    conf_.load(from);
  }
  // Changes several fields in one step that no reader sees half done.
  template <class Change> void update(Change&& change) {
    std::lock_guard lock(mu_);
    change(conf_);
  }

private:
  mutable std::mutex mu_;
  Config conf_;
};
