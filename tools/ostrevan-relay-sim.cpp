// ostrevan-relay-sim: a stand-in print relay for demos and browser tests. It accepts agents on
// ws://127.0.0.1:PORT/ws/ one after another, confirms their authentication, and sends print
// jobs, closes and drops as commands on standard input say.
#include "shell/console.hpp"
#include "shell/json_writer.hpp"
#include "support/test_relay.hpp"

#include <boost/json.hpp>
#include <csignal>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace {

// Two threads share current_session: a detached one accepts agents and serves them one at a time,
// while the main thread turns lines of standard input into jobs and closes for the agent now
// connected. session_mu guards the pointer, not the session's own calls. An agent's first text or
// binary message counts as its authentication and gets this fixed answer, whatever it contains;
// later ones are only logged.
constexpr std::string_view kAuthAnswer = R"({"Head":{"session_id":1,"status":1},"Body":{}})";

std::mutex session_mu;
std::shared_ptr<RelaySession> current_session;

// Hands out a copy, so the session stays alive for the caller even if acceptAgents resets the
// pointer meanwhile, and the mutex is not held during a send. Null means that no agent is
// connected.
std::shared_ptr<RelaySession> currentSession() {
  std::lock_guard lock(session_mu);
  return current_session;
}

// The authentication message as received, but with the API key masked: it is a secret even in
// a demo's log.
std::string withoutKey(const std::string& auth_text) {
  boost::system::error_code ec;
  boost::json::value auth = boost::json::parse(auth_text, ec);
  // Text that does not parse is logged by size only, because the key could still be somewhere in
  // it.
  if (ec) {
    return "(not JSON) " + std::to_string(auth_text.size()) + " bytes";
  }
  // Each level is checked to be an object first, since as_object throws on other kinds. A
  // non-empty string key becomes "***" and any other value becomes "", so the log still tells
  // whether a key was sent.
  if (auto* group = auth.is_object() ? auth.as_object().if_contains("auth") : nullptr) {
    if (auto* key = group->is_object() ? group->as_object().if_contains("key") : nullptr) {
      *key = key->is_string() && !key->as_string().empty() ? "***" : "";
    }
  }
  return boost::json::serialize(auth);
}

// Serves one agent: answers its authentication and reports what it does until it is gone.
void serveAgent(const std::shared_ptr<RelaySession>& session) {
  // Kept per connection, so an agent that reconnects has to authenticate again.
  bool authenticated = false;
  for (;;) {
    const std::optional<ClientFrame> frame = session->readFrame(std::chrono::hours(24 * 365));
    if (!frame) {
      printLine("Agent disconnected");
      return;
    }
    switch (frame->opcode) {
    case kOpText:
    case kOpBinary:
      if (!authenticated) {
        printLine("Auth: " + withoutKey(frame->payload));
        session->sendText(kAuthAnswer);
        authenticated = true;
      } else {
        printLine("Message: " + frame->payload);
      }
      break;
    case kOpPing:
      // A pong must carry the same payload as the ping it answers.
      session->sendFrame(kOpPong, frame->payload);
      break;
    case kOpClose: {
      std::string code = "none";
      // A close frame may have no payload; otherwise it starts with the code, high byte first. The
      // bytes are read as unsigned so that values above 127 do not turn negative: 0x03 0xE8 gives
      // 3 * 256 + 232 = 1000.
      if (frame->payload.size() >= 2) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(frame->payload.data());
        code = std::to_string(bytes[0] << 8 | bytes[1]);
      }
      printLine("Agent sent close " + code);
      // Echoes the code without the reason text; an empty payload gives an empty answer.
      session->sendFrame(kOpClose, frame->payload.substr(0, 2));
      session->drop();
      break;
    }
    default:
      break;
    }
  }
}

void acceptAgents(TestRelay& relay) {
  for (;;) {
    std::shared_ptr<RelaySession> session = relay.accept(std::chrono::hours(24 * 365));
    if (!session) {
      continue;
    }
    printLine("Agent connected");
    {
      // The inner scope frees the mutex before serveAgent, which lasts as long as the agent stays;
      // holding it there would block every command in currentSession.
      std::lock_guard lock(session_mu);
      current_session = session;
    }
    serveAgent(session);
    std::lock_guard lock(session_mu);
    // Once the agent is gone, commands report that none is connected instead of writing to a dead
    // session.
    if (current_session == session) {
      current_session.reset();
    }
  }
}

// Base64 lets arbitrary printer bytes travel inside a JSON string. For "name", "Office" and the
// payload "Hi", the body is {"name":"Office","payload":"SGk="}.
std::string printJob(std::string_view target_key, std::string_view target,
                     std::string_view payload) {
  std::string json = R"({"Head":{"status":1},"Body":{)";
  appendJsonString(json, target_key);
  json += ':';
  appendJsonString(json, target);
  json += R"(,"payload":)";
  appendJsonString(json, encodeBase64ForTest(payload));
  return json + "}}";
}

void runCommand(const std::string& line) {
  std::istringstream words(line);
  std::string command;
  words >> command;
  if (command.empty()) {
    return;
  }
  const std::shared_ptr<RelaySession> session = currentSession();
  if (!session) {
    printLine("No agent connected: " + line);
    return;
  }
  if (command == "net" || command == "queue") {
    std::string target;
    std::string file;
    // Words are split at white space, so neither the target nor the file name can contain a space.
    words >> target >> file;
    std::ifstream input(file, std::ios::binary);
    if (target.empty() || !input) {
      printLine("Cannot read " + file + " (usage: " + command + " TARGET FILE)");
      return;
    }
    const std::string bytes((std::istreambuf_iterator<char>(input)), {});
    session->sendText(printJob(command == "net" ? "socket" : "name", target, bytes));
    printLine("Sent " + std::string(command == "net" ? "network" : "queue") + " job for " + target +
              " (" + std::to_string(bytes.size()) + " bytes)");
    return;
  }
  if (command == "close") {
    int code = 0;
    // The code has to fit the two bytes of a close frame; a missing or non-numeric word fails the
    // extraction and shows the usage.
    if (!(words >> code) || code < 0 || code > 65535) {
      printLine("Usage: close CODE");
      return;
    }
    session->sendClose(code);
    printLine("Sent close " + std::to_string(code));
    return;
  }
  if (command == "drop") {
    session->drop();
    printLine("Dropped the connection");
    return;
  }
  printLine("Unknown command: " + line);
}

} // namespace

int main(int argc, char** argv) {
  // Writing to a connection the agent has already closed would otherwise end the whole process.
  std::signal(SIGPIPE, SIG_IGN);
  TestRelay::Options options;
  for (int k = 1; k < argc; ++k) {
    const std::string arg = argv[k];
    if (arg == "--port" && k + 1 < argc) {
      options.port = static_cast<std::uint16_t>(std::stoi(argv[++k]));
    } else {
      printLine("Usage: ostrevan-relay-sim --port N");
      return 2;
    }
  }
  TestRelay relay(options);
  if (!relay.listening()) {
    printLine("Cannot listen on 127.0.0.1 port " + std::to_string(options.port));
    return 1;
  }
  printLine("Relay simulator listening on " + relay.url() + " (port " +
            std::to_string(relay.port()) + ")");
  // The thread borrows relay, a local of main, so main must not return from here on; the endless
  // sleep below ensures that.
  std::thread(acceptAgents, std::ref(relay)).detach();
  // Commands until standard input ends; the relay keeps serving after that.
  for (std::string line; std::getline(std::cin, line);) {
    runCommand(line);
  }
  for (;;) {
    std::this_thread::sleep_for(std::chrono::hours(1));
  }
}
