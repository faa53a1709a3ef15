// WSClient: the connect loop that keeps the link to the relay up, run as a chain of steps on the
// link thread's io_context, and stop/close/send from the panel and the interrupt watcher. One
// lock guards the fields others read; it is never held across I/O, a wait, a dispatch or
// printing.
#include "link/ws_client.hpp"

#include "link/dispatch.hpp"
#include "link/relay_protocol.hpp"
#include "shell/app_log.hpp"
#include "shell/console.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <pthread.h>

namespace asio = boost::asio;

namespace {

constexpr int kGoingAway = 1001;
constexpr std::uint16_t kNormalClosure = 1000;

} // namespace

// What the running connect loop holds; touched on the link thread only.
struct WSClient::Loop {
  explicit Loop(asio::io_context& io) : wait_timer(io) {}

  bool first_turn = true;
  std::string address;   // dialled by this turn
  std::string auth_text; // the authentication message of this turn
  std::shared_ptr<WsConnection::Opening> opening;
  std::shared_ptr<WsConnection> connection;
  asio::steady_timer wait_timer;
  bool waiting = false;
};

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

std::string linkStatusLine(const std::string& status, const std::string& server_addr,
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
  server_addr = "wss://" + conf.Server.Host + ":" + conf.Server.Port + "/ws/";
  account = conf.Account;
  id = conf.Id;
  auth_user = conf.Auth.User;
  auth_key = conf.Auth.API_key;
  random.seed(std::random_device{}());
  if (!options.on_message) {
    options.on_message = [this](std::string_view message, std::function<void()> done) {
      handleMessage(message, *printers_, std::move(done));
    };
  }
  link_thread = std::thread([this] {
    pthread_setname_np(pthread_self(), "link");
    auto keep_running = asio::make_work_guard(*io);
    io->run();
  });
}

WSClient::~WSClient() {
  io->stop();
  link_thread.join();
}

void WSClient::start(LiveConfig& conf) {
  // The configuration is copied before our own lock is taken: never two locks at once.
  const Config snapshot_conf = conf.snapshot();
  bool refused = false;
  bool follows_ending_loop = false;
  {
    std::lock_guard lock(mu);
    if (status == "connected" || status == "connecting") {
      return;
    }
    // One connect loop per client, also while one waits after a going-away close; only a loop
    // that stop() has ended may be followed by a new one.
    if (loop_running && !stop_reconnect) {
      return;
    }
    server_addr = endpointAddress(snapshot_conf.Server);
    account = snapshot_conf.Account;
    id = snapshot_conf.Id;
    auth_user = snapshot_conf.Auth.User;
    auth_key = snapshot_conf.Auth.API_key;
    if (account.empty()) {
      status = "error";
      refused = true;
    } else if (loop_running) {
      // The stopped loop is still closing its connection: the new one begins when it ends.
      start_pending = true;
      follows_ending_loop = true;
      status = "connecting";
    } else {
      stop_reconnect = false;
      loop_running = true;
      status = "connecting";
    }
  }
  reportStatus();
  if (refused) {
    const std::string line = "Account name empty. Not starting. Check " + conf_file_path + ".";
    printLine(line);
    app_log.add(line);
    return;
  }
  if (!follows_ending_loop) {
    asio::post(*io, [this] { beginLoop(); });
  }
}

void WSClient::beginLoop() {
  loop->first_turn = true;
  reconnectDelay(true);
  turn();
}

// One attempt: open, authenticate, read until the connection ends.
void WSClient::turn() {
  bool stopped = false;
  {
    std::lock_guard lock(mu);
    stopped = stop_reconnect;
    if (!stopped) {
      if (!loop->first_turn) {
        status = "connecting";
      }
      next_attempt = std::chrono::milliseconds(0);
      loop->address = server_addr;
      loop->auth_text = authMessage(account, id, auth_user, auth_key);
    }
  }
  if (stopped) {
    endLoop();
    return;
  }
  if (!loop->first_turn) {
    reportStatus();
  }
  loop->first_turn = false;
  printLine("Connnecting... (watch out for sockets that are already in use!)");
  loop->opening =
      WsConnection::open(*io, loop->address, kSubprotocol, options.ws_settings,
                         [this](WsConnection::OpenResult opened) { onOpened(std::move(opened)); });
}

void WSClient::onOpened(WsConnection::OpenResult opened) {
  loop->opening.reset();
  if (opened.cancelled) {
    endLoop(); // stop() ended the open
    return;
  }
  if (!opened.connection) {
    printLine("Error open socket: " + loop->address);
    app_log.add("Error open socket: " + loop->address);
    printLine(opened.error);
    waitBeforeNextTurn();
    return;
  }
  // The open was over before a stop() could end it: the new connection is not used.
  bool stopped_meanwhile = false;
  {
    std::lock_guard lock(mu);
    stopped_meanwhile = stop_reconnect;
  }
  if (stopped_meanwhile) {
    auto unused = opened.connection;
    unused->close(kNormalClosure, "", [this, unused] { endLoop(); });
    return;
  }
  loop->connection = std::move(opened.connection);
  printLine(" -> Connected to server");
  app_log.add("Connected to server");
  reconnectDelay(true);
  setStatusUnlessStopped("connected");
  reportStatus();
  sendOnLoop(loop->auth_text);
  readNext();
}

void WSClient::readNext() {
  loop->connection->read([this](WsConnection::ReadResult result) { onRead(std::move(result)); });
}

void WSClient::onRead(WsConnection::ReadResult result) {
  if (result.ok) {
    // A job's console lines go out once its first steps are over, off the printer's way.
    ConsoleBatch batch;
    // One message at a time: the next is read once this one is handled.
    options.on_message(result.message, [this] {
      if (io->get_executor().running_in_this_thread()) {
        readNext();
        return;
      }
      asio::post(*io, [this] { readNext(); });
    });
    return;
  }
  const std::string name = closeStatusName(result.close_code);
  printLine("Connection closed. Status: " + name);
  setStatusUnlessStopped("error");
  app_log.add("Connection error. Status: " + name + ".");
  loop->connection.reset();
  bool stopped = false;
  {
    std::lock_guard lock(mu);
    stopped = stop_reconnect;
  }
  // The relay says 1001 when it restarts; a connection that broke is retried the same way.
  if (stopped || (result.close_code != kGoingAway && !result.connection_lost)) {
    reportStatus();
    endLoop();
    return;
  }
  waitBeforeNextTurn();
}

// The wait before the next attempt; a stop ends it at once.
void WSClient::waitBeforeNextTurn() {
  reconnectDelay(false);
  const auto wait =
      options.reconnect_wait ? options.reconnect_wait(delay_reconnect) : delay_reconnect;
  {
    std::lock_guard lock(mu);
    next_attempt = delay_reconnect;
  }
  reportStatus();
  loop->waiting = true;
  loop->wait_timer.expires_after(wait);
  loop->wait_timer.async_wait([this](const boost::system::error_code&) {
    loop->waiting = false;
    setStatusUnlessStopped("error");
    turn();
  });
}

void WSClient::endLoop() {
  loop->opening.reset();
  loop->connection.reset();
  bool begin_next = false;
  {
    std::lock_guard lock(mu);
    if (start_pending) {
      // A start() came while this loop was ending: its loop begins now.
      start_pending = false;
      stop_reconnect = false;
      begin_next = true;
    } else {
      loop_running = false;
    }
  }
  loop_ended.notify_all();
  if (begin_next) {
    beginLoop();
  }
}

void WSClient::stop() {
  bool running = false;
  {
    std::lock_guard lock(mu);
    if (status == "stopped" || (status == "error" && !loop_running)) {
      return;
    }
    stop_reconnect = true;
    start_pending = false;
    running = loop_running;
  }
  if (running) {
    runOnLoop([this](std::function<void()> done) { stopOnLoop(std::move(done)); });
  }
  {
    std::lock_guard lock(mu);
    status = "stopped";
    next_attempt = std::chrono::milliseconds(0);
  }
  reportStatus();
}

// Ends whatever the loop is doing: an open and a wait end at once, a connection is closed.
void WSClient::stopOnLoop(std::function<void()> done) {
  if (loop->opening) {
    loop->opening->cancel();
  } else if (loop->waiting) {
    loop->wait_timer.cancel();
  } else if (loop->connection) {
    loop->connection->close(kNormalClosure, "", std::move(done));
    return;
  }
  done();
}

void WSClient::closeConnection() {
  runOnLoop([this](std::function<void()> done) {
    if (!loop->connection) {
      done();
      return;
    }
    loop->connection->close(kNormalClosure, "", std::move(done));
  });
}

void WSClient::keepJobsIn(const std::string& folder) {
  // Waited for, so that what it says comes before the link's first lines.
  runOnLoop([this, &folder](std::function<void()> done) {
    printers_->keepJobsIn(folder);
    done();
  });
}

bool WSClient::finishSpoolWrites(std::chrono::milliseconds limit) {
  return printers_->finishSpoolWrites(limit);
}

void WSClient::send(std::string_view json_text) {
  asio::post(*io, [this, text = std::string(json_text)] { sendOnLoop(text); });
}

void WSClient::sendOnLoop(const std::string& json_text) {
  const auto report = [](const std::string& error) {
    if (!error.empty()) {
      printLine("Error send");
      printLine(error);
    }
  };
  if (!loop->connection) {
    report("no connection");
    return;
  }
  loop->connection->writeText(json_text, report);
}

void WSClient::runOnLoop(const std::function<void(std::function<void()>)>& work) {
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
  completion->finished.wait(lock, [&] { return completion->done; });
}

WSClient::State WSClient::snapshot() const {
  std::lock_guard lock(mu);
  return State{status, server_addr, account, id, auth_user, auth_key, loop_running};
}

bool WSClient::waitForLoopEnd(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu);
  return loop_ended.wait_for(lock, limit, [this] { return !loop_running; });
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

void WSClient::reportStatus() {
  if (!options.on_status) {
    return;
  }
  std::string line;
  {
    std::lock_guard lock(mu);
    line = linkStatusLine(status, server_addr, next_attempt);
    if (line == reported_status) {
      return; // said already
    }
    reported_status = line;
  }
  options.on_status(line);
}

void WSClient::setStatusUnlessStopped(const char* next) {
  std::lock_guard lock(mu);
  // Once stop() has begun, its "stopped" stands: a loop that ends because of it shows no
  // "error" on the way, and does not overwrite the "connecting" of a start that follows it.
  if (status != "stopped" && !stop_reconnect) {
    status = next;
  }
}
