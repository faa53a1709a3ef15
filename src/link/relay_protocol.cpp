// The relay's wire formats: the address dialled, the authentication message, decoding of the
// messages the relay sends, and the names under which close codes are shown.
#include "link/relay_protocol.hpp"

#include "shell/ascii_case.hpp"
#include "shell/json_writer.hpp"

#include <algorithm>
#include <array>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <utility>

namespace json = boost::json;

// The message's JSON, parsed into one arena that lives as long as the decoded message.
struct ParsedDocument {
  // Room for the whole message up front: a print job then parses without further allocations.
  explicit ParsedDocument(std::size_t text_size) : arena(text_size + 1024) {}
  json::monotonic_resource arena;
  json::value root;
};

DecodedMessage::DecodedMessage() = default;
DecodedMessage::~DecodedMessage() = default;
DecodedMessage::DecodedMessage(DecodedMessage&&) noexcept = default;
DecodedMessage& DecodedMessage::operator=(DecodedMessage&&) noexcept = default;

std::string endpointAddress(const Config::ServerGroup& server) {
  // Only the exact text "no" turns TLS off; "No", "false" or "" keep it on.
  std::string address = server.Secure == "no" ? "ws://" : "wss://";
  address += server.Host;
  address += ':';
  address += server.Port;
  address += "/ws/";
  return address;
}

std::string authMessage(std::string_view account, std::string_view id, std::string_view user,
                        std::string_view key) {
  // Members in byte order of their keys, no white space, as the relay has always received them.
  std::string out = "{\"account\":";
  appendJsonString(out, account);
  out += R"(,"auth":{"key":)";
  appendJsonString(out, key);
  out += ",\"user\":";
  appendJsonString(out, user);
  out += "},\"id\":";
  appendJsonString(out, id);
  out += ",\"thread\":";
  appendJsonString(out, kSubprotocol);
  out += "}\n";
  return out;
}

namespace {

// Every member whose key matches without regard to case is applied in order, so when an object
// holds a key in several spellings the last one wins, as it does for exact duplicates. A null
// leaves the field as it was.
template <class Text>
std::string readString(const json::value& value, std::string_view name, Text& field) {
  if (value.is_null()) {
    return {};
  }
  if (!value.is_string()) {
    return "member \"" + std::string(name) + "\" is not a string";
  }
  const json::string& text = value.get_string();
  field = Text(text.data(), text.size());
  return {};
}

// Only values the parser stored as int64 count: 1.0 and 1e2 are doubles, and a number above
// INT64_MAX is a uint64, none of which fits the field.
std::string readInteger(const json::value& value, std::string_view name,
                        std::optional<std::int64_t>& field) {
  if (value.is_null()) {
    return {};
  }
  if (!value.is_int64()) {
    return "member \"" + std::string(name) + "\" is not a 64-bit integer";
  }
  field = value.get_int64();
  return {};
}

std::string readInteger(const json::value& value, std::string_view name, std::int64_t& field) {
  std::optional<std::int64_t> read;
  auto error = readInteger(value, name, read);
  if (read) {
    field = *read;
  }
  return error;
}

std::string decodeHead(const json::object& head, Message::HeadGroup& out) {
  for (const auto& member : head) {
    std::string error;
    if (equalsIgnoringAsciiCase(member.key(), "session_id")) {
      error = readInteger(member.value(), "session_id", out.SessionId);
    } else if (equalsIgnoringAsciiCase(member.key(), "status")) {
      error = readInteger(member.value(), "status", out.Status);
    }
    if (!error.empty()) {
      return error;
    }
  }
  return {};
}

std::string decodeBody(const json::object& body, Message::BodyGroup& out) {
  const std::array<std::pair<std::string_view, std::string*>, 4> texts{{
      {"error", &out.Error},
      {"error_description", &out.ErrorDescription},
      {"socket", &out.Socket},
      {"name", &out.Name},
  }};
  for (const auto& member : body) {
    std::string error;
    if (equalsIgnoringAsciiCase(member.key(), "error_code")) {
      error = readInteger(member.value(), "error_code", out.ErrorCode);
    }
    if (equalsIgnoringAsciiCase(member.key(), "payload")) {
      error = readString(member.value(), "payload", out.Payload);
    }
    for (const auto& [name, field] : texts) {
      if (equalsIgnoringAsciiCase(member.key(), name)) {
        error = readString(member.value(), name, *field);
      }
    }
    if (!error.empty()) {
      return error;
    }
  }
  return {};
}

std::string decodeInto(std::string_view data, ParsedDocument& document, Message& message) {
  boost::system::error_code ec;
  document.root = json::parse(data, ec, &document.arena);
  if (ec) {
    return "invalid JSON: " + ec.message();
  }
  const json::value& root = document.root;
  if (root.is_null()) {
    return {};
  }
  if (!root.is_object()) {
    return "the message is not a JSON object";
  }
  for (const auto& member : root.get_object()) {
    const bool is_head = equalsIgnoringAsciiCase(member.key(), "Head");
    if (!is_head && !equalsIgnoringAsciiCase(member.key(), "Body")) {
      continue; // unknown members are ignored
    }
    const json::value& group = member.value();
    if (group.is_null()) {
      continue;
    }
    if (!group.is_object()) {
      return std::string("member \"") + (is_head ? "Head" : "Body") + "\" is not an object";
    }
    std::string error = is_head ? decodeHead(group.get_object(), message.Head)
                                : decodeBody(group.get_object(), message.Body);
    if (!error.empty()) {
      return error;
    }
  }
  return {};
}

} // namespace

DecodedMessage decodeMessage(std::string_view data) {
  DecodedMessage decoded;
  decoded.document = std::make_unique<ParsedDocument>(data.size());
  decoded.error = decodeInto(data, *decoded.document, decoded.message);
  if (!decoded.ok()) {
    // Nothing of a message that failed to decode may be used.
    decoded.message = Message{};
  }
  return decoded;
}

std::string closeStatusName(int code) {
  static constexpr std::array<std::string_view, 16> names{
      "StatusNormalClosure",      "StatusGoingAway",
      "StatusProtocolError",      "StatusUnsupportedData",
      "statusReserved",           "StatusNoStatusRcvd",
      "StatusAbnormalClosure",    "StatusInvalidFramePayloadData",
      "StatusPolicyViolation",    "StatusMessageTooBig",
      "StatusMandatoryExtension", "StatusInternalError",
      "StatusServiceRestart",     "StatusTryAgainLater",
      "StatusBadGateway",         "StatusTLSHandshake",
  };
  if (code >= 1000 && code < 1000 + static_cast<int>(names.size())) {
    return std::string(names[static_cast<std::size_t>(code - 1000)]);
  }
  return "StatusCode(" + std::to_string(code) + ")";
}
