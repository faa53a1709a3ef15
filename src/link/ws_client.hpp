// WSClient: the one link to the print relay. start() runs the connect loop on the calling
// thread; stop() and the interrupt watcher end it from other threads.
#pragma once

#include "link/ws_connection.hpp"
#include "shell/config.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>

class WSClient {
public:
  // Seams for tests; the defaults are what the agent uses.
  struct Options {
    std::function<void(std::chrono::milliseconds)> sleep; // default: sleeps the thread
    std::function<void(std::string_view)> on_message;     // default: handleMessage
    WsSettings ws_settings;
  };

  // Status "init", a provisional address and the identity from `conf`; no connection.
  explicit WSClient(const Config& conf, Options options = {});
  ~WSClient();

  // Runs the connect loop until it ends. Returns at once when a loop is running, except one that
  // stop() has ended and that is winding down: that one is waited for, so a stop followed by a
  // start (a restart) never loses the start.
  void start(LiveConfig& conf);
  // Ends the link: closes a connection with 1000 and leaves the status "stopped".
  void stop();
  // Closes the current connection with 1000 and an empty reason.
  void closeConnection();
  // Writes one JSON message on the current connection.
  void send(std::string_view json_text);

  // The fields the panel and the interrupt watcher read, taken under one hold of the lock.
  struct State {
    std::string status; // "init", "connecting", "connected", "error" or "stopped"
    std::string server_addr;
    std::string account;
    std::string id;
    std::string auth_user;
    std::string auth_key;
  };
  State snapshot() const;

private:
  void runConnectLoop();
  void reconnectDelay(bool reset_counter);
  void setStatusUnlessStopped(const char* next);

  mutable std::mutex mu;
  std::string status = "init";
  std::string server_addr;
  std::string account;
  std::string id;
  std::string auth_user;
  std::string auth_key;
  std::shared_ptr<WsConnection> connection;
  bool stop_reconnect = false;
  bool loop_running = false; // two connect loops never run on one client
  std::condition_variable loop_ended;

  // The wait between attempts; only the connect loop touches these.
  int i = 0;
  std::chrono::milliseconds delay_reconnect{1000};
  std::mt19937 random;

  Options options;
};

// A reconnect wait as the console shows it: seconds, the fraction without trailing zeros, "s"
// ("2.341s", "4.7s", "16s").
std::string formatReconnectDelay(std::chrono::milliseconds delay);
