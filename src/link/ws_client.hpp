// WSClient: the one link to the print relay. The client owns the link thread, which runs one
// io_context with everything of the link on it: the relay connection, the connect loop and its
// waits, the dispatch of messages and the delivery of print jobs. start(), stop(),
// closeConnection() and send() may be called from any thread; they post onto that context.
#pragma once

#include "link/ws_connection.hpp"
#include "print/printers.hpp"
#include "shell/config.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>

class WSClient {
public:
  // Seams for tests; the defaults are what the agent uses.
  struct Options {
    // The wait between attempts as drawn (2.341 s...) gives the time actually waited.
    std::function<std::chrono::milliseconds(std::chrono::milliseconds)> reconnect_wait;
    // Handles one message and calls `done` (from any thread) when the link may read the next
    // one. Runs on the link thread. Default: handleMessage with the client's printers.
    std::function<void(std::string_view message, std::function<void()> done)> on_message;
    WsSettings ws_settings;
    Printers::Settings printer_settings;
    // Told the link's state in a short line ("Link connected to relay.pallumet.com:443") each
    // time it changes, on the thread that changed it; the agent passes it on to systemd.
    std::function<void(const std::string&)> on_status;
  };

  // Status "init", a provisional address and the identity from `conf`; no connection. Starts
  // the link thread.
  explicit WSClient(const Config& conf, Options options = {});
  // Ends the link thread; a link still open is dropped.
  ~WSClient();
  WSClient(const WSClient&) = delete;
  WSClient& operator=(const WSClient&) = delete;

  // Starts the connect loop on the link thread and returns. Nothing happens while a loop runs,
  // except one that stop() has ended and that is winding down: the new loop follows it, so a
  // stop followed by a start (a restart) never loses the start.
  void start(LiveConfig& conf);
  // Ends the link: closes a connection with 1000, ends an open or a wait between attempts, and
  // leaves the status "stopped". Returns once the close is over (at most the close wait).
  void stop();
  // Closes the current connection with 1000 and an empty reason; returns once that is over.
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
    bool loop_running = false; // also while it waits after a going-away close ("error")
  };
  State snapshot() const;

  // Jobs for printers that cannot be reached are kept in `folder` from now on; those already
  // there are taken up (on the link thread; this waits for it).
  void keepJobsIn(const std::string& folder);

  // Waits until the kept-job files asked for so far are on disk, for at most `limit`; true when
  // they are. Any thread: the agent calls it on its way out.
  bool finishSpoolWrites(std::chrono::milliseconds limit);

  // Blocks until no connect loop runs, or `limit` has passed; true when none runs.
  bool waitForLoopEnd(std::chrono::milliseconds limit) const;

private:
  struct Loop;

  // On the link thread.
  void beginLoop();
  void turn();
  void onOpened(WsConnection::OpenResult opened);
  void readNext();
  void onRead(WsConnection::ReadResult result);
  void waitBeforeNextTurn();
  void endLoop();
  void stopOnLoop(std::function<void()> done);
  void sendOnLoop(const std::string& json_text);
  void reconnectDelay(bool reset_counter);
  void setStatusUnlessStopped(const char* next);
  // Tells on_status the state as it is now; called after a change, without the lock.
  void reportStatus();
  // Runs `work` on the link thread and waits for it to call its `done`; inline on that thread.
  void runOnLoop(const std::function<void(std::function<void()>)>& work);

  Options options;
  std::unique_ptr<boost::asio::io_context> io;
  std::unique_ptr<Printers> printers_;

  mutable std::mutex mu;
  mutable std::condition_variable loop_ended;
  std::string status = "init";
  std::string server_addr;
  std::string account;
  std::string id;
  std::string auth_user;
  std::string auth_key;
  bool stop_reconnect = false;
  bool loop_running = false;                 // two connect loops never run on one client
  bool start_pending = false;                // a start that waits for the ending loop
  std::chrono::milliseconds next_attempt{0}; // while the loop waits to try again
  std::string reported_status;               // the last line on_status was told

  // The wait between attempts; only the link thread touches these.
  int i = 0;
  std::chrono::milliseconds delay_reconnect{1000};
  std::mt19937 random;
  std::unique_ptr<Loop> loop; // the connect loop's own state, on the link thread only

  std::thread link_thread;
};

// A reconnect wait as the console shows it: seconds, the fraction without trailing zeros, "s"
// ("2.341s", "4.7s", "16s").
std::string formatReconnectDelay(std::chrono::milliseconds delay);

// The link's state in one short line for a service manager: "Link connecting to HOST:PORT",
// "Link connected to HOST:PORT", "Link error, next attempt in 4.7s", "Link stopped"...
// `next_attempt` is the wait under way, 0 when none.
std::string linkStatusLine(const std::string& status, const std::string& server_addr,
                           std::chrono::milliseconds next_attempt);
