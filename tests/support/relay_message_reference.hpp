// The relay message decoder as it was before messages were read in place: the whole text parsed
// into a Boost.JSON document, then its members applied in the document's order. Kept to judge
// the agent's decoder against, field by field and refusal by refusal.
#pragma once

#include "link/relay_protocol.hpp"
#include "shell/ascii_case.hpp"
#include "support/base64_reference.hpp"

#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// What the reference decoder gives: the error text, and the message with its payload copied.
struct ReferenceMessage {
  std::string error;
  Message message; // all but the payload, which is in `payload`
  std::string payload;
};

namespace reference_detail {

namespace json = boost::json;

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

inline std::string readInteger(const json::value& value, std::string_view name,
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

inline std::string readInteger(const json::value& value, std::string_view name,
                               std::int64_t& field) {
  std::optional<std::int64_t> read;
  auto error = readInteger(value, name, read);
  if (read) {
    field = *read;
  }
  return error;
}

inline std::string decodeHead(const json::object& head, Message::HeadGroup& out) {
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

inline std::string decodeBody(const json::object& body, Message::BodyGroup& out,
                              std::string& payload) {
  const std::array<std::pair<std::string_view, std::string*>, 5> texts{{
      {"error", &out.Error},
      {"error_description", &out.ErrorDescription},
      {"socket", &out.Socket},
      {"name", &out.Name},
      {"payload", &payload},
  }};
  for (const auto& member : body) {
    std::string error;
    if (equalsIgnoringAsciiCase(member.key(), "error_code")) {
      error = readInteger(member.value(), "error_code", out.ErrorCode);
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

inline std::string decode(std::string_view data, Message& message, std::string& payload) {
  boost::system::error_code ec;
  const json::value root = json::parse(data, ec);
  if (ec) {
    return "invalid JSON: " + ec.message();
  }
  if (root.is_null()) {
    return {};
  }
  if (!root.is_object()) {
    return "the message is not a JSON object";
  }
  for (const auto& member : root.get_object()) {
    const bool is_head = equalsIgnoringAsciiCase(member.key(), "Head");
    if (!is_head && !equalsIgnoringAsciiCase(member.key(), "Body")) {
      continue;
    }
    const json::value& group = member.value();
    if (group.is_null()) {
      continue;
    }
    if (!group.is_object()) {
      return std::string("member \"") + (is_head ? "Head" : "Body") + "\" is not an object";
    }
    std::string error = is_head ? decodeHead(group.get_object(), message.Head)
                                : decodeBody(group.get_object(), message.Body, payload);
    if (!error.empty()) {
      return error;
    }
  }
  return {};
}

} // namespace reference_detail

inline ReferenceMessage referenceDecodeMessage(std::string_view data) {
  ReferenceMessage decoded;
  decoded.error = reference_detail::decode(data, decoded.message, decoded.payload);
  if (!decoded.error.empty()) {
    decoded.message = Message{};
    decoded.payload.clear();
  }
  return decoded;
}

// True when both decoders gave the same verdict, the same error text and the same fields.
inline bool sameAsReference(const DecodedMessage& decoded, const ReferenceMessage& expected) {
  const Message& a = decoded.message;
  const Message& b = expected.message;
  return decoded.error == expected.error && a.Head.SessionId == b.Head.SessionId &&
         a.Head.Status == b.Head.Status && a.Body.Error == b.Body.Error &&
         a.Body.ErrorCode == b.Body.ErrorCode &&
         a.Body.ErrorDescription == b.Body.ErrorDescription && a.Body.Socket == b.Body.Socket &&
         a.Body.Name == b.Body.Name && a.Body.Payload == expected.payload;
}

// True when the job's bytes (decodePayload, which takes what was decoded as the message was read)
// are what the reference Base64 decoder makes of the reference's payload: the same bytes, or
// refused by both.
inline bool sameBytesAsReference(DecodedMessage& decoded, const ReferenceMessage& expected) {
  return decodePayload(decoded) == referenceDecodeBase64(expected.payload);
}
