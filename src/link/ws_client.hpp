// WSClient: the one link to the print relay. The client owns the link thread, which runs one
// io_context with everything of the link on it: the relay connection, the connect loop and its
// waits, the dispatch of messages and the delivery of print jobs. start(), stop(),
// closeConnection() and send() may be called from any thread; they post onto that context.
#pragma once

#include "link/ws_open.hpp"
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

// Where the link is. Only the link thread moves it, each move a named step of the client, so
// that stops and starts from several threads cannot interleave into a state nobody asked for:
// the last request applied is the state the link ends up in.
enum class LinkState {
  init,           // built, never started
  connecting,     // an open is under way
  retry_wait,     // waiting to dial again after a failed open
  connected,      // open and authenticated (or about to be)
  reconnect_wait, // waiting to dial again: the relay asked us to come back, or the link broke
                  // (the job in hand, if any, is finished before the next attempt)
  ending,         // the relay ended the link for good: the loop ends once the job in hand is done
  error,          // the loop ended on the relay's close, or a start was refused; nothing runs
  stopping,       // a stop is ending the loop: its close, or the job still being printed
  restarting,     // a start came while a stopped loop was ending; its loop begins after it
  error_stopping, // a start came while a stopped loop was ending, and was refused
  stopped,        // stopped on request; nothing runs
};

// What the panel, the JSON replies and the console call the state: "init", "connecting",
// "connected", "error" or "stopped".
std::string_view linkStateText(LinkState state);
// True while a connect loop runs, also one that is ending.
bool linkLoopRuns(LinkState state);
// True while the link is up or dials again by itself (a start included that follows an ending
// loop): what a new identity must reach.
bool linkWillDial(LinkState state);

class WSClient {
public:
  // Seams for tests; the defaults are what the agent uses.
  struct Options {
    // The wait between attempts as drawn (2.341 s...) gives the time actually waited.
    std::function<std::chrono::milliseconds(std::chrono::milliseconds)> reconnect_wait;
    // Handles one message and calls `done` (from any thread, even inside this call) when the
    // link may read the next one; the link reads on only once this call has returned. Runs on
    // the link thread. Default: handleMessage with the client's printers.
    std::function<void(std::string_view message, std::function<void()> done)> on_message;
    // How the link dials. Default: openWsSession.
    std::function<std::shared_ptr<WsOpening>(boost::asio::io_context&, const std::string& url,
                                             const WsSettings&, WsOpenHandler)>
        open;
    WsSettings ws_settings;
    Printers::Settings printer_settings;
    // Told the link's state in a short line ("Link connected to relay.pallumet.com:443") each
    // time it changes, on the link thread and in order; it must not block.
    std::function<void(const std::string&)> on_status;
    // Told "start" or "stop" on the link thread once such a request has been applied, so that
    // a test can order its steps. Default: nothing.
    std::function<void(std::string_view request)> on_applied;
    // The clock that says how long a connection lasted. Default: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> now;
  };

  // Status "init", a provisional address and the identity from `conf`; no connection. Starts
  // the link thread.
  explicit WSClient(const Config& conf, Options options = {});
  // Ends the link thread; a link still open is dropped.
  ~WSClient();
  WSClient(const WSClient&) = delete;
  WSClient& operator=(const WSClient&) = delete;

  // Starts the connect loop on the link thread; returns once the start is decided (refused,
  // begun, or due after a stopped loop that is still ending). Nothing happens while a loop runs
  // that no stop has ended.
  void start(LiveConfig& conf);
  // Ends the link: closes a connection with 1000, ends an open or a wait between attempts, and
  // leaves the status "stopped". Returns once the close is over (at most the close wait).
  void stop();
  // Closes the current connection with 1000 and an empty reason; returns once that is over.
  void closeConnection();
  // Writes one JSON message on the current connection.
  void send(std::string_view json_text);

  // What the panel, systemd and the interrupt watcher see, taken under one hold of the lock.
  struct State {
    LinkState state = LinkState::init;
    std::string server_addr;
    std::string account;
    std::string id;
    std::string auth_user;
    std::string auth_key;
    std::string_view status() const { return linkStateText(state); }
  };
  State snapshot() const;

  // Jobs for printers that cannot be reached are kept in `folder` from now on; those already
  // there are taken up (on the link thread; this waits for it).
  void keepJobsIn(const std::string& folder);

  // Waits until the kept-job files asked for so far are on disk, for at most `limit`; true when
  // they are. Any thread: the agent calls it on its way out.
  bool finishSpoolWrites(std::chrono::milliseconds limit);

  // The interrupt's way out, from any thread: the printers stop (a job whose printer has not
  // answered is kept at once, one being written or printed may go on until `cut_at` and is then
  // cut and kept, later jobs are kept without a try), then the link stops as stop() does.
  // Returns once no job is in hand and the link has handed over its last message, or at `limit`.
  void stopForExit(std::chrono::steady_clock::time_point cut_at,
                   std::chrono::steady_clock::time_point limit);

  // Blocks until no connect loop runs, or `limit` has passed; true when none runs.
  bool waitForLoopEnd(std::chrono::milliseconds limit) const;

private:
  struct Loop;

  // Requests, applied on the link thread in the order they were made.
  void applyStart(const Config& conf);
  void applyStop(std::function<void()> done);
  // The loop's steps, on the link thread.
  void beginLoop();
  void turn();
  void onOpened(WsOpenResult opened);
  // `here`: a message read ahead is handled inside this call (not from inside a read's handler).
  void readNext(bool here = false);
  void onRead(const WsSession::ReadResult& result);
  void onConnectionEnded(const WsSession::ReadResult& end);
  void messageHandled(unsigned serial);
  void waitBeforeNextTurn(LinkState waiting);
  void endLoop();
  void endWhatTheLoopDoes(std::function<void()> done);
  void sendOnLoop(const std::string& json_text);
  void reconnectDelay(bool reset_counter);
  // The link thread: runs the loop, and goes on after anything a handler throws.
  void runLinkThread();
  void recoverFromError(const std::string& what);
  // The one place the state changes; tells on_status.
  void moveTo(LinkState next);
  // Runs `work` on the link thread and waits, at most `limit`, for it to call its `done`;
  // inline on that thread.
  void runOnLoop(const std::function<void(std::function<void()>)>& work,
                 std::chrono::milliseconds limit);

  Options options;
  std::unique_ptr<boost::asio::io_context> io;
  std::unique_ptr<Printers> printers_;

  // Written on the link thread only, under the lock; read by others through snapshot().
  mutable std::mutex mu;
  mutable std::condition_variable loop_ended;
  State published;

  // The link thread's own.
  int i = 0;
  std::chrono::milliseconds delay_reconnect{1000};
  std::mt19937 random;
  std::chrono::milliseconds next_attempt{0}; // while the loop waits to try again
  std::string reported_status;               // the last line on_status was told
  std::unique_ptr<Loop> loop;                // the connect loop's own state

  std::thread link_thread;
};

// A reconnect wait as the console shows it: seconds, the fraction without trailing zeros, "s"
// ("2.341s", "4.7s", "16s").
std::string formatReconnectDelay(std::chrono::milliseconds delay);

// The link's state in one short line for a service manager: "Link connecting to HOST:PORT",
// "Link connected to HOST:PORT", "Link error, next attempt in 4.7s", "Link stopped"...
// `next_attempt` is the wait under way, 0 when none.
std::string linkStatusLine(LinkState state, const std::string& server_addr,
                           std::chrono::milliseconds next_attempt);
