// What the agent does with each message from the relay: report the authentication result and
// the server's errors, and hand print jobs to the printers.
#include "link/dispatch.hpp"

#include "link/base64.hpp"
#include "link/relay_protocol.hpp"
#include "print/local_printer.hpp"
#include "print/network_printer.hpp"
#include "shell/app_log.hpp"
#include "shell/console.hpp"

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
         body.Name + " " + body.Payload + "}}";
}

void reportPayloadError() {
  printLine("Error: decoding payload");
  app_log.add("Error: decoding payload");
}

void handleNetworkJob(const Message::BodyGroup& body) {
  printLine("Sending data to " + body.Socket);
  if (body.Payload.empty()) {
    printLine("empty payload");
    return;
  }
  const auto payload_decoded = decodeBase64(body.Payload);
  if (!payload_decoded) {
    reportPayloadError();
    return;
  }
  sendToNetworkPrinter(body.Socket, *payload_decoded);
}

// An empty payload is an empty job here; the spooler decides what to make of it.
void handleLocalJob(const Message::BodyGroup& body) {
  const auto payload_decoded = decodeBase64(body.Payload);
  if (!payload_decoded) {
    reportPayloadError();
    return;
  }
  if (!localPrint(body.Name, *payload_decoded).ok()) {
    const std::string line = "Error: local device communication error - [" + body.Name + "]";
    printLine(line);
    app_log.add(line);
    return;
  }
  app_log.add("Local print ok");
}

// Status 1: an authentication confirmation or a print job; the first kind that applies wins.
void handleOrdinaryMessage(const Message& message) {
  if (message.Head.SessionId) {
    printLine("Authentication OK");
    app_log.add("Authentication OK");
    return;
  }
  if (!message.Body.Socket.empty()) {
    handleNetworkJob(message.Body);
    return;
  }
  if (!message.Body.Name.empty()) {
    handleLocalJob(message.Body);
    return;
  }
  printLine("Message not handled");
  printLine(messageDump(message));
}

} // namespace

void handleMessage(std::string_view data) {
  const DecodedMessage decoded = decodeMessage(data);
  if (!decoded.ok()) {
    printLine("Error decoding JSON message");
    printLine(decoded.error);
    printLine(byteDump(data));
    return;
  }
  const Message& message = decoded.message;
  switch (message.Head.Status) {
  case 1:
    handleOrdinaryMessage(message);
    return;
  case 2:
    // The relay's own texts vary; the log always names the likely cause.
    printLine("Server: " + message.Body.Error + ", " + message.Body.ErrorDescription);
    app_log.add("Bad authentication data: user, key.");
    return;
  default:
    printLine("Unknown status: [" + std::to_string(message.Head.Status) + "]");
    app_log.add("Unknown error: " + message.Body.ErrorDescription);
    return;
  }
}
