// WSClient: the connect loop that keeps the link to the relay up, and stop/close/send from the
// panel and the interrupt watcher. One lock guards the fields and is never held across I/O, a
// wait, a dispatch or printing.
#include "link/ws_client.hpp"

#include "link/dispatch.hpp"
#include "link/relay_protocol.hpp"
#include "shell/app_log.hpp"
#include "shell/console.hpp"

#include <thread>

namespace {

constexpr int kGoingAway = 1001;
constexpr std::uint16_t kNormalClosure = 1000;

} // namespace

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

WSClient::WSClient(const Config& conf, Options options_in) : options(std::move(options_in)) {
  // Provisional until start() builds the address from the configuration it is given.
  server_addr = "wss://" + conf.Server.Host + ":" + conf.Server.Port + "/ws/";
  account = conf.Account;
  id = conf.Id;
  auth_user = conf.Auth.User;
  auth_key = conf.Auth.API_key;
  random.seed(std::random_device{}());
  if (!options.sleep) {
    options.sleep = [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); };
  }
  if (!options.on_message) {
    options.on_message = [](std::string_view message) { handleMessage(message); };
  }
}

WSClient::~WSClient() = default;

void WSClient::start(LiveConfig& conf) {
  // The configuration is copied before our own lock is taken: never two locks at once.
  const Config snapshot_conf = conf.snapshot();
  bool refused = false;
  {
    std::unique_lock lock(mu);
    // A loop that stop() ended may still be unwinding (its read failing, its wait running out).
    loop_ended.wait(lock, [this] { return !loop_running || !stop_reconnect; });
    // One connect loop per client, also while one waits after a going-away close.
    if (status == "connected" || status == "connecting" || loop_running) {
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
    } else {
      stop_reconnect = false;
      loop_running = true;
      status = "connecting";
    }
  }
  if (refused) {
    const std::string line = "Account name empty. Not starting. Check " + conf_file_path + ".";
    printLine(line);
    app_log.add(line);
    return;
  }
  reconnectDelay(true);
  runConnectLoop();
  {
    std::lock_guard lock(mu);
    loop_running = false;
  }
  loop_ended.notify_all();
}

void WSClient::runConnectLoop() {
  for (bool first_turn = true;; first_turn = false) {
    std::string address;
    std::string auth_text;
    {
      std::lock_guard lock(mu);
      if (stop_reconnect) {
        return;
      }
      if (!first_turn) {
        status = "connecting";
      }
      address = server_addr;
      auth_text = authMessage(account, id, auth_user, auth_key);
    }
    printLine("Connnecting... (watch out for sockets that are already in use!)");

    WsConnection::OpenResult opened =
        WsConnection::open(address, kSubprotocol, options.ws_settings);
    if (!opened.connection) {
      printLine("Error open socket: " + address);
      app_log.add("Error open socket: " + address);
      printLine(opened.error);
      reconnectDelay(false);
      setStatusUnlessStopped("error");
      continue;
    }

    // A stop() that came during the open: the new connection is not used.
    bool stopped_meanwhile = false;
    {
      std::lock_guard lock(mu);
      stopped_meanwhile = stop_reconnect;
      if (!stopped_meanwhile) {
        connection = opened.connection;
      }
    }
    if (stopped_meanwhile) {
      opened.connection->close(kNormalClosure, "");
      return;
    }
    printLine(" -> Connected to server");
    app_log.add("Connected to server");
    reconnectDelay(true);
    setStatusUnlessStopped("connected");
    send(auth_text);

    WsConnection::ReadResult failure;
    for (;;) {
      WsConnection::ReadResult result = opened.connection->read();
      if (!result.ok) {
        failure = std::move(result);
        break;
      }
      options.on_message(result.message);
    }

    const std::string name = closeStatusName(failure.close_code);
    printLine("Connection closed. Status: " + name);
    setStatusUnlessStopped("error");
    app_log.add("Connection error. Status: " + name + ".");
    {
      std::lock_guard lock(mu);
      if (connection == opened.connection) {
        connection.reset(); // the ended connection's thread and socket go now
      }
    }
    // The relay says 1001 when it restarts; a connection that broke is retried the same way.
    if (failure.close_code != kGoingAway && !failure.connection_lost) {
      return;
    }
    reconnectDelay(false);
  }
}

void WSClient::stop() {
  std::shared_ptr<WsConnection> current;
  {
    std::lock_guard lock(mu);
    if (status == "stopped" || status == "error") {
      return;
    }
    stop_reconnect = true;
    current = connection;
  }
  if (current) {
    current->close(kNormalClosure, "");
  }
  std::lock_guard lock(mu);
  status = "stopped";
}

void WSClient::closeConnection() {
  std::shared_ptr<WsConnection> current;
  {
    std::lock_guard lock(mu);
    current = connection;
  }
  if (current) {
    current->close(kNormalClosure, "");
  }
}

void WSClient::send(std::string_view json_text) {
  std::shared_ptr<WsConnection> current;
  {
    std::lock_guard lock(mu);
    current = connection;
  }
  const std::string error = current ? current->writeText(json_text) : "no connection";
  if (!error.empty()) {
    printLine("Error send");
    printLine(error);
  }
}

WSClient::State WSClient::snapshot() const {
  std::lock_guard lock(mu);
  return State{status, server_addr, account, id, auth_user, auth_key};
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
  options.sleep(delay_reconnect);
  ++i;
}

void WSClient::setStatusUnlessStopped(const char* next) {
  std::lock_guard lock(mu);
  // Once stop() has run, its "stopped" stands; the loop's own ending does not overwrite it.
  if (status != "stopped") {
    status = next;
  }
}
