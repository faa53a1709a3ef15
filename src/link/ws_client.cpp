// WSClient: the connect loop that keeps the link to the relay up, run as a chain of steps on the
// link thread's io_context, and stop/close/send from the panel and the interrupt watcher. One
// lock guards the fields others read; it is never held across I/O, a wait, a dispatch or
// printing.
#include "link/ws_client.hpp"

#include "link/dispatch.hpp"
#include "link/relay_protocol.hpp"
#include "shell/app_log.hpp"
#include "shell/console.hpp"
#include "shell/print_and_log.hpp"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <pthread.h>

namespace asio = boost::asio;

namespace {

constexpr std::uint16_t kNormalClosure = 1000;

// A start or a stop is applied on the link thread within this; the link thread never blocks, so
// it is only reached when something is badly wrong, and the request still holds then.
constexpr std::chrono::milliseconds kRequestLimit{5000};

// The relay asks us to come back: it goes away (1001, a restart), fails inside (1011), restarts
// (1012), is overloaded (1013) or cannot reach its own upstream (1014). Every other close ends
// the link until the user starts it again.
bool asksToComeBack(int close_code) {
  return close_code == 1001 || (close_code >= 1011 && close_code <= 1014);
}

// A relay that is overloaded or restarting (1011 to 1014) would be dialled every 2 to 3 s by
// every agent if each open started the waits afresh: after these closes the waits go on growing
// from where they stood, unless the link had served this long (a restart after hours of service
// is still followed by a short wait). A going-away close (1001) and a drop start them afresh.
// This narrows our earlier rule, which treated these closes exactly like 1001.
constexpr std::chrono::seconds kServedLongEnough{60};

bool continuesTheWaits(int close_code) {
  return close_code >= 1011 && close_code <= 1014;
}

// A loop runs in these and goes on by itself; in the others it ends at its next step.
bool loopGoesOn(LinkState state) {
  return state == LinkState::connecting || state == LinkState::retry_wait ||
         state == LinkState::connected || state == LinkState::reconnect_wait;
}

} // namespace

// What the running connect loop holds; touched on the link thread only.
struct WSClient::Loop {
  explicit Loop(asio::io_context& io) : wait_timer(io) {}

  std::string address;   // dialled by this turn
  std::string auth_text; // the authentication message of this turn
  std::shared_ptr<WsOpening> opening;
  // Held from the open until the reader has had every message that came before the end, which
  // may be after the end was told: the next turn begins only then, so that jobs keep their order.
  std::shared_ptr<WsSession> connection;
  unsigned connection_serial = 0;
  std::chrono::steady_clock::time_point connected_at;
  bool end_told = false;     // the connection's end has been printed and the state moved
  bool read_pending = false; // a read waits for the next message or the end
  asio::steady_timer wait_timer;
  bool waiting = false;
  // The message in hand; a `done` for another one (given up after a link error, or called
  // twice) is ignored.
  unsigned message_serial = 0;
  // A message's `done` that came while its handler still ran: the next read waits for the
  // handler to return, which may still look at the message where it lies in the reader's buffer.
  bool in_handler = false;
  bool read_when_handled = false;
};

std::string_view linkStateText(LinkState state) {
  switch (state) {
  case LinkState::init:
    return "init";
  case LinkState::connecting:
  case LinkState::retry_wait: // a failed open is retried: still connecting
  case LinkState::restarting:
    return "connecting";
  case LinkState::connected:
    return "connected";
  case LinkState::reconnect_wait:
  case LinkState::ending:
  case LinkState::error:
  case LinkState::error_stopping:
    return "error";
  case LinkState::stopping:
  case LinkState::stopped:
    return "stopped";
  }
  return "error";
}

bool linkLoopRuns(LinkState state) {
  return loopGoesOn(state) || state == LinkState::ending || state == LinkState::stopping ||
         state == LinkState::restarting || state == LinkState::error_stopping;
}

bool linkWillDial(LinkState state) {
  return loopGoesOn(state) || state == LinkState::restarting;
}

std::string formatReconnectDelay(std::chrono::milliseconds delay) {
  const auto total = delay.count();
  std::string text = std::to_string(total / 1000);
  if (const auto millis = total % 1000; millis != 0) {
    std::string fraction = std::to_string(millis);
    fraction.insert(0, 3 - fraction.size(), '0');
    while (fraction.back() == '0') {
      fraction.pop_back();
    }
    text += "." + fraction;
  }
  return text + "s";
}

std::string linkStatusLine(LinkState state, const std::string& server_addr,
                           std::chrono::milliseconds next_attempt) {
  // ws://host:port/ws/ -> host:port
  std::string relay = server_addr;
  if (const auto scheme = relay.find("://"); scheme != std::string::npos) {
    relay.erase(0, scheme + 3);
  }
  if (relay.ends_with("/ws/")) {
    relay.resize(relay.size() - 4);
  }
  const std::string wait =
      next_attempt.count() > 0 ? ", next attempt in " + formatReconnectDelay(next_attempt) : "";
  const std::string_view status = linkStateText(state);
  if (status == "connecting") {
    return "Link connecting to " + relay + wait;
  }
  if (status == "connected") {
    return "Link connected to " + relay;
  }
  if (status == "error") {
    return wait.empty() ? "Link error with " + relay : "Link error" + wait;
  }
  if (status == "stopped") {
    return "Link stopped";
  }
  return "Link not started";
}

WSClient::WSClient(const Config& conf, Options options_in)
    : options(std::move(options_in)), io(std::make_unique<asio::io_context>(1)),
      printers_(std::make_unique<Printers>(*io, options.printer_settings)),
      loop(std::make_unique<Loop>(*io)) {
  // Provisional until start() builds the address from the configuration it is given.
  published.server_addr = "wss://" + conf.Server.Host + ":" + conf.Server.Port + "/ws/";
  published.account = conf.Account;
  published.id = conf.Id;
  published.auth_user = conf.Auth.User;
  published.auth_key = conf.Auth.API_key;
  random.seed(std::random_device{}());
  if (!options.on_message) {
    options.on_message = [this](std::string_view message, std::function<void()> done) {
      handleMessage(message, *printers_, std::move(done));
    };
  }
  if (!options.open) {
    options.open = [](asio::io_context& context, const std::string& url, const WsSettings& settings,
                      WsOpenHandler handler) {
      return openWsSession(context, url, kSubprotocol, settings, std::move(handler));
    };
  }
  if (!options.now) {
    options.now = [] { return std::chrono::steady_clock::now(); };
  }
  link_thread = std::thread([this] {
    pthread_setname_np(pthread_self(), "link");
    auto keep_running = asio::make_work_guard(*io);
    runLinkThread();
  });
}

WSClient::~WSClient() {
  io->stop();
  link_thread.join();
}

// --- Requests from any thread, applied on the link thread in the order they came ---------------

void WSClient::start(LiveConfig& conf) {
  // The configuration is copied before anything else: never two locks at once.
  Config taken = conf.snapshot();
  runOnLoop(
      [this, taken = std::move(taken)](const std::function<void()>& done) {
        applyStart(taken);
        done();
      },
      kRequestLimit);
}

void WSClient::applyStart(const Config& conf) {
  const LinkState now = published.state;
  // One connect loop per client, also while one waits after a going-away close; only a loop
  // that a stop ends may be followed by a new one.
  if (linkWillDial(now)) {
    return;
  }
  const bool loop_ending = linkLoopRuns(now);
  {
    std::lock_guard lock(mu);
    published.server_addr = endpointAddress(conf.Server);
    published.account = conf.Account;
    published.id = conf.Id;
    published.auth_user = conf.Auth.User;
    published.auth_key = conf.Auth.API_key;
  }
  if (conf.Account.empty()) {
    moveTo(loop_ending ? LinkState::error_stopping : LinkState::error);
    printAndLog("Account name empty. Not starting. Check " + conf_file_path + ".", Severity::error);
    return;
  }
  if (loop_ending) {
    // The stopped loop is still closing its connection or printing: the new one begins after.
    moveTo(LinkState::restarting);
    if (options.on_applied) {
      options.on_applied("start");
    }
    return;
  }
  moveTo(LinkState::connecting);
  if (options.on_applied) {
    options.on_applied("start");
  }
  beginLoop();
}

void WSClient::stop() {
  runOnLoop([this](std::function<void()> done) { applyStop(std::move(done)); },
            kRequestLimit + options.ws_settings.close_wait);
}

void WSClient::applyStop(std::function<void()> done) {
  const LinkState now = published.state;
  if (now == LinkState::init) {
    moveTo(LinkState::stopped);
  } else if (linkLoopRuns(now)) {
    next_attempt = std::chrono::milliseconds(0);
    moveTo(LinkState::stopping);
    if (options.on_applied) {
      options.on_applied("stop");
    }
    endWhatTheLoopDoes(std::move(done));
    return;
  }
  if (options.on_applied) {
    options.on_applied("stop");
  }
  done(); // "error" or "stopped": nothing runs, nothing to change
}

// Ends whatever the loop is doing: an open and a wait end at once, a connection is closed. A
// connection whose end came while a job was in hand is closed too: the close waits for the job.
void WSClient::endWhatTheLoopDoes(std::function<void()> done) {
  if (loop->opening) {
    loop->opening->cancel();
  }
  if (loop->waiting) {
    loop->wait_timer.cancel();
  }
  if (loop->connection) {
    loop->connection->close(kNormalClosure, "", std::move(done));
    return;
  }
  done();
}

void WSClient::closeConnection() {
  runOnLoop(
      [this](std::function<void()> done) {
        if (!loop->connection) {
          done();
          return;
        }
        loop->connection->close(kNormalClosure, "", std::move(done));
      },
      kRequestLimit + options.ws_settings.close_wait);
}

bool WSClient::finishSpoolWrites(std::chrono::milliseconds limit) {
  return printers_->finishSpoolWrites(limit);
}

void WSClient::stopForExit(std::chrono::steady_clock::time_point cut_at,
                           std::chrono::steady_clock::time_point limit) {
  const auto left = [limit] {
    return std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(
                                                      limit - std::chrono::steady_clock::now()));
  };
  runOnLoop(
      [this, cut_at](std::function<void()> done) {
        // Over once the printers have no job in hand and the link's close is over.
        auto waiting = std::make_shared<int>(2);
        auto one_over = [waiting, done = std::move(done)] {
          if (--*waiting == 0) {
            done();
          }
        };
        // First the printers, so that jobs the relay wrote before it saw our close are kept
        // without a try.
        printers_->stopAt(cut_at, one_over);
        applyStop(one_over);
      },
      left());
  // A close that ran out of time leaves the job in hand going, and the jobs read ahead behind
  // it: the loop ends once the last of them is kept.
  waitForLoopEnd(left());
}

void WSClient::send(std::string_view json_text) {
  asio::post(*io, [this, text = std::string(json_text)] { sendOnLoop(text); });
}

void WSClient::keepJobsIn(const std::string& folder) {
  // Waited for, so that what it says comes before the link's first lines. Loading is a few
  // small files; the limit only keeps a broken disk from holding the start for ever.
  runOnLoop(
      [this, folder](const std::function<void()>& done) {
        printers_->keepJobsIn(folder);
        done();
      },
      std::chrono::minutes(1));
}

// --- The connect loop, on the link thread -------------------------------------------------------

void WSClient::beginLoop() {
  reconnectDelay(true);
  turn();
}

// One attempt: open, authenticate, read until the connection ends. Never while a connection is
// held: the turn before it is over only once its reader has had the end.
void WSClient::turn() {
  if (!loopGoesOn(published.state)) {
    endLoop(); // stopped meanwhile
    return;
  }
  next_attempt = std::chrono::milliseconds(0);
  moveTo(LinkState::connecting);
  loop->address = published.server_addr;
  loop->auth_text =
      authMessage(published.account, published.id, published.auth_user, published.auth_key);
  printLine("Connnecting... (watch out for sockets that are already in use!)");
  loop->opening = options.open(*io, loop->address, options.ws_settings,
                               [this](WsOpenResult opened) { onOpened(std::move(opened)); });
}

void WSClient::onOpened(WsOpenResult opened) {
  loop->opening.reset();
  if (published.state != LinkState::connecting) {
    // A stop came while the open ran; whatever its outcome, it is no failure to report or
    // retry, and a connection it made is not used.
    if (opened.connection) {
      // Held as the loop's connection while it closes, so that a stop or the interrupt joins
      // the close.
      loop->connection = opened.connection;
      opened.connection->close(kNormalClosure, "",
                               [this, unused = opened.connection] { endLoop(); });
      return;
    }
    endLoop();
    return;
  }
  if (!opened.connection) {
    printAndLog("Error open socket: " + loop->address, Severity::error);
    printLine(opened.error, Severity::error);
    waitBeforeNextTurn(LinkState::retry_wait);
    return;
  }
  loop->connection = std::move(opened.connection);
  loop->connected_at = options.now();
  loop->end_told = false;
  const unsigned serial = ++loop->connection_serial;
  // Told as soon as the socket says so, even while a job is in hand.
  loop->connection->onEnd([this, serial](const WsSession::ReadResult& end) {
    if (serial == loop->connection_serial && loop->connection && !loop->end_told) {
      onConnectionEnded(end);
    }
  });
  printLine(" -> Connected to server");
  app_log.add("Connected to server");
  moveTo(LinkState::connected);
  sendOnLoop(loop->auth_text);
  readNext();
}

void WSClient::readNext(bool here) {
  loop->read_pending = true;
  auto handler = [this](const WsSession::ReadResult& result) {
    loop->read_pending = false;
    onRead(result);
  };
  if (here) {
    loop->connection->readHere(std::move(handler));
  } else {
    loop->connection->read(std::move(handler));
  }
}

void WSClient::onRead(const WsSession::ReadResult& result) {
  if (result.ok) {
    // Also after a stop or the end: a job the relay wrote before either is printed.
    // A job's console lines go out once its first steps are over, off the printer's way.
    ConsoleBatch batch;
    // One message at a time: the next is read once this one is handled.
    const unsigned serial = ++loop->message_serial;
    loop->in_handler = true;
    loop->read_when_handled = false;
    options.on_message(result.message, [this, serial] { messageHandled(serial); });
    loop->in_handler = false;
    if (loop->read_when_handled) {
      readNext();
    }
    return;
  }
  // Every message that came before the end has been handled: this turn is over.
  if (!loop->end_told) {
    onConnectionEnded(result);
  }
  loop->connection.reset();
  if (!loop->waiting) {
    turn(); // the next attempt, or the loop's end; a wait under way begins it when it ends
  }
}

// The connection is over: said, and the state moved, at once, as the reader would on a failed
// read; the next attempt still waits for the reader to finish what came before the end.
void WSClient::onConnectionEnded(const WsSession::ReadResult& end) {
  loop->end_told = true;
  const std::string name = closeStatusName(end.close_code);
  // The relay asks us to come back; a connection that broke is retried the same way. After a
  // stop the loop ends, whatever the code.
  const bool relay_ended = published.state == LinkState::connected;
  const bool comes_back = relay_ended && (asksToComeBack(end.close_code) || end.connection_lost);
  // A close the link comes back from is a warning; one that ends it, unasked, an error.
  printLine("Connection closed. Status: " + name, comes_back    ? Severity::warning
                                                  : relay_ended ? Severity::error
                                                                : Severity::info);
  app_log.add("Connection error. Status: " + name + ".");
  if (comes_back) {
    const bool served_long = options.now() - loop->connected_at >= kServedLongEnough;
    if (!continuesTheWaits(end.close_code) || served_long) {
      reconnectDelay(true);
    }
    waitBeforeNextTurn(LinkState::reconnect_wait);
    return;
  }
  if (published.state == LinkState::connected) {
    moveTo(LinkState::ending);
  }
}

// A message's handler is done: read the next one, never inside the handler itself.
void WSClient::messageHandled(unsigned serial) {
  if (!io->get_executor().running_in_this_thread()) {
    asio::post(*io, [this, serial] { messageHandled(serial); });
    return;
  }
  if (serial != loop->message_serial || !loop->connection) {
    return; // given up after a link error, or a second call
  }
  ++loop->message_serial;
  if (loop->in_handler) {
    loop->read_when_handled = true;
    return;
  }
  // Back to back, the next job waits read ahead: it is handled now, not a turn of the loop later.
  readNext(true);
}

// The wait before the next attempt; a stop ends it at once.
void WSClient::waitBeforeNextTurn(LinkState waiting) {
  reconnectDelay(false);
  next_attempt = delay_reconnect;
  moveTo(waiting);
  const auto wait =
      options.reconnect_wait ? options.reconnect_wait(delay_reconnect) : delay_reconnect;
  if (published.state != waiting) {
    // Stopped from inside reconnect_wait: the loop ends now, or when its reader is done.
    if (!loop->connection) {
      endLoop();
    }
    return;
  }
  loop->waiting = true;
  loop->wait_timer.expires_after(wait);
  loop->wait_timer.async_wait([this](const boost::system::error_code&) {
    loop->waiting = false;
    if (!loop->connection) {
      turn(); // else the reader's end begins the next turn
    }
  });
}

void WSClient::endLoop() {
  loop->opening.reset();
  loop->connection.reset();
  next_attempt = std::chrono::milliseconds(0);
  switch (published.state) {
  case LinkState::stopping:
    moveTo(LinkState::stopped);
    break;
  case LinkState::restarting:
    // A start came while this loop was ending: its loop begins now.
    moveTo(LinkState::connecting);
    beginLoop();
    return;
  default:
    // Ended by the relay's close, or by a stop whose start was then refused.
    moveTo(LinkState::error);
    break;
  }
}

void WSClient::sendOnLoop(const std::string& json_text) {
  const auto report = [](const std::string& error) {
    if (!error.empty()) {
      printLine("Error send", Severity::error);
      printLine(error, Severity::error);
    }
  };
  if (!loop->connection) {
    report("no connection");
    return;
  }
  loop->connection->writeText(json_text, report);
}

void WSClient::runOnLoop(const std::function<void(std::function<void()>)>& work,
                         std::chrono::milliseconds limit) {
  if (io->get_executor().running_in_this_thread()) {
    work([] {});
    return;
  }
  struct Completion {
    std::mutex mu;
    std::condition_variable finished;
    bool done = false;
  };
  auto completion = std::make_shared<Completion>();
  asio::post(*io, [work, completion] {
    work([completion] {
      std::lock_guard lock(completion->mu);
      completion->done = true;
      completion->finished.notify_all();
    });
  });
  std::unique_lock lock(completion->mu);
  completion->finished.wait_for(lock, limit, [&] { return completion->done; });
}

void WSClient::runLinkThread() {
  while (true) {
    std::string what;
    try {
      io->run();
      return; // stopped: the client is being destroyed
    } catch (const std::exception& error) {
      what = error.what();
    } catch (...) {
      what = "unknown exception";
    }
    if (io->stopped()) {
      return;
    }
    try {
      recoverFromError(what);
    } catch (...) {
      // Nothing more can be said; the loop's own limits still hold.
    }
  }
}

// Something a handler threw: said once, and the link goes on as after a drop. Whatever the loop
// was doing is left in a state its own steps can go on from.
void WSClient::recoverFromError(const std::string& what) {
  const std::string line = "Link error: " + what;
  printAndLog(line, Severity::error);
  // The message in hand, if any, is given up: its `done` may never come.
  ++loop->message_serial;
  loop->in_handler = false;
  loop->read_when_handled = false;
  if (loop->connection) {
    loop->connection->drop(line);
    if (!loop->read_pending) {
      readNext(); // what came before the drop, then the end
    }
    return;
  }
  if (loop->opening || loop->waiting) {
    return; // an open ends within its limit, a wait when it is over
  }
  if (loopGoesOn(published.state)) {
    waitBeforeNextTurn(published.state == LinkState::connecting ? LinkState::retry_wait
                                                                : LinkState::reconnect_wait);
    return;
  }
  if (linkLoopRuns(published.state)) {
    endLoop();
  }
}

WSClient::State WSClient::snapshot() const {
  std::lock_guard lock(mu);
  return published;
}

bool WSClient::waitForLoopEnd(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu);
  return loop_ended.wait_for(lock, limit, [this] { return !linkLoopRuns(published.state); });
}

void WSClient::reconnectDelay(bool reset_counter) {
  if (reset_counter) {
    i = 0;
    delay_reconnect = std::chrono::milliseconds(1000);
    return;
  }
  if (i < 4) {
    std::uniform_int_distribution<int> extra(0, 999);
    delay_reconnect = delay_reconnect * 2 + std::chrono::milliseconds(extra(random));
  }
  printLine(formatReconnectDelay(delay_reconnect));
  ++i;
}

void WSClient::moveTo(LinkState next) {
  {
    std::lock_guard lock(mu);
    published.state = next;
  }
  if (!linkLoopRuns(next)) {
    loop_ended.notify_all();
  }
  if (!options.on_status) {
    return;
  }
  std::string line = linkStatusLine(next, published.server_addr, next_attempt);
  if (line == reported_status) {
    return; // said already
  }
  reported_status = line;
  options.on_status(reported_status);
}
