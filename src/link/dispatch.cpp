// What the agent does with each message from the relay: report the authentication result and
// the server's errors, and hand print jobs to the printers.
#include "link/dispatch.hpp"

#include "link/relay_protocol.hpp"
#include "print/printers.hpp"
#include "shell/app_log.hpp"
#include "shell/console.hpp"
#include "shell/print_and_log.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <string>

namespace {

// The received bytes in decimal, as "&[104 105]", so that even binary garbage shows.
std::string byteDump(std::string_view data) {
  std::string out = "&[";
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i != 0) {
      out += ' ';
    }
    out += std::to_string(static_cast<unsigned char>(data[i]));
  }
  out += ']';
  return out;
}

// A status 1 message that is none of the known kinds, in the form "{{<nil> 1} {e 0 d s n p}}".
// Only reached without a session id, hence "<nil>".
std::string messageDump(const Message& message) {
  const Message::BodyGroup& body = message.Body;
  return "{{<nil> " + std::to_string(message.Head.Status) + "} {" + body.Error + " " +
         std::to_string(body.ErrorCode) + " " + body.ErrorDescription + " " + body.Socket + " " +
         body.Name + " " + std::string(body.Payload) + "}}";
}

void reportPayloadError() {
  printAndLog("Error: decoding payload", Severity::error);
}

// A job's payload was decoded into the job's own buffer as the message was read; the buffer goes
// to the printer.
bool handleNetworkJob(DecodedMessage& decoded, Printers& printers, std::function<void()>& done) {
  const Message::BodyGroup& body = decoded.message.Body;
  printLine("Sending data to " + body.Socket);
  if (body.Payload.empty()) {
    printLine("empty payload");
    return false;
  }
  auto payload_decoded = decodePayload(decoded);
  if (!payload_decoded) {
    reportPayloadError();
    return false;
  }
  printers.networkJob(body.Socket, std::move(*payload_decoded), std::move(done));
  return true;
}

// An empty payload is an empty job here; the spooler decides what to make of it. The printers
// report the outcome.
bool handleLocalJob(DecodedMessage& decoded, Printers& printers, std::function<void()>& done) {
  const Message::BodyGroup& body = decoded.message.Body;
  auto payload_decoded = decodePayload(decoded);
  if (!payload_decoded) {
    reportPayloadError();
    return false;
  }
  printers.localJob(body.Name, std::move(*payload_decoded), std::move(done));
  return true;
}

// Status 1: an authentication confirmation or a print job; the first kind that applies wins.
// True when a print job took `done` with it.
bool handleOrdinaryMessage(DecodedMessage& decoded, Printers& printers,
                           std::function<void()>& done) {
  const Message& message = decoded.message;
  if (message.Head.SessionId) {
    printAndLog("Authentication OK");
    return false;
  }
  if (!message.Body.Socket.empty()) {
    return handleNetworkJob(decoded, printers, done);
  }
  if (!message.Body.Name.empty()) {
    return handleLocalJob(decoded, printers, done);
  }
  printLine("Message not handled", Severity::warning);
  printLine(messageDump(message), Severity::warning);
  return false;
}

// Reports the message; true when a print job is under way and will call `done` itself.
bool dispatch(std::string_view data, Printers& printers, std::function<void()>& done) {
  DecodedMessage decoded = decodeMessage(data);
  if (!decoded.ok()) {
    printLine("Error decoding JSON message", Severity::error);
    printLine(decoded.error, Severity::error);
    printLine(byteDump(data), Severity::error);
    return false;
  }
  const Message& message = decoded.message;
  switch (message.Head.Status) {
  case 1:
    return handleOrdinaryMessage(decoded, printers, done);
  case 2:
    // The relay's own texts vary; the log always names the likely cause.
    printLine("Server: " + message.Body.Error + ", " + message.Body.ErrorDescription,
              Severity::error);
    app_log.add("Bad authentication data: user, key.");
    return false;
  default:
    printLine("Unknown status: [" + std::to_string(message.Head.Status) + "]", Severity::warning);
    app_log.add("Unknown error: " + message.Body.ErrorDescription);
    return false;
  }
}

// True while handleMessage runs on this thread. Messages are handled one at a time, so a
// completion that comes while it is set is the current message's own.
thread_local bool handling_message = false;

} // namespace

void handleMessage(std::string_view data, Printers& printers, std::function<void()> done) {
  // A printer that takes a job at once completes inside this call. The caller reads on from
  // `done`, and may then move the buffer that `data` lies in while it is still in use here.
  std::function<void()> completion = [&io = printers.io(), done = std::move(done)]() mutable {
    if (handling_message) {
      boost::asio::post(io, std::move(done));
      return;
    }
    done();
  };
  // Cleared also when dispatch throws: the link goes on after that, and a completion must not
  // be posted for ever after.
  struct Handling {
    Handling() { handling_message = true; }
    ~Handling() { handling_message = false; }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;
  };
  bool taken = false;
  {
    const Handling handling;
    taken = dispatch(data, printers, completion);
  }
  if (!taken) {
    boost::asio::post(printers.io(), std::move(completion));
  }
}
