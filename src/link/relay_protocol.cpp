// The relay's wire formats: the address dialled, the authentication message, decoding of the
// messages the relay sends, and the names under which close codes are shown.
#include "link/relay_protocol.hpp"

#include "shell/ascii_case.hpp"
#include "shell/json_writer.hpp"

#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace json = boost::json;

// Texts of the message that JSON escapes kept from being read in place: the unescaped copy lives
// as long as the decoded message. A deque, so that a view stays valid as texts are added.
struct ParsedDocument {
  std::deque<std::string> unescaped;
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

// What a member's value is, as far as the message's fields care: Head and Body must be objects,
// a text field a string, an integer field an int64 (1.0 and 1e2 are doubles, and a number above
// INT64_MAX a uint64: none of them fits).
struct FieldValue {
  enum class Kind { null, string, int64, object, other };
  Kind kind = Kind::null;
  std::string_view text; // a string's text: in the message, or in ParsedDocument
  std::int64_t number = 0;
  std::size_t group = 0; // an object's members, for Head and Body
};

FieldValue valueOf(FieldValue::Kind kind) {
  FieldValue value;
  value.kind = kind;
  return value;
}

struct Member {
  std::string key;
  FieldValue value;
};

// Members are kept as the JSON library's documents kept them, which the relay's messages have
// always been read by: a key that comes again exactly (same case) takes the place of its first
// appearance with its last value, and spellings that differ in case are members of their own.
using Members = std::vector<Member>;

void record(Members& members, std::string_view key, const FieldValue& value) {
  for (Member& member : members) {
    if (member.key == key) {
      member.value = value;
      return;
    }
  }
  members.push_back(Member{std::string(key), value});
}

bool isHeadOrBody(std::string_view key) {
  return equalsIgnoringAsciiCase(key, "Head") || equalsIgnoringAsciiCase(key, "Body");
}

bool isHeadField(std::string_view key) {
  return equalsIgnoringAsciiCase(key, "session_id") || equalsIgnoringAsciiCase(key, "status");
}

bool isBodyField(std::string_view key) {
  constexpr std::array<std::string_view, 6> names{"error",  "error_code", "error_description",
                                                  "socket", "name",       "payload"};
  return std::ranges::any_of(
      names, [key](std::string_view name) { return equalsIgnoringAsciiCase(key, name); });
}

// Boost.JSON's parser with a handler of our own: only the members that make up a Message are
// kept, and a string without escapes is kept as a view into the message itself, so that a job's
// payload reaches the Base64 decoder where the frame decoder left it. A string with escapes
// (`\/`, `\r\n`) comes in unescaped pieces and is put together in ParsedDocument.
class MessageHandler {
public:
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_key_size = -1;
  static constexpr std::size_t max_string_size = -1;

  MessageHandler(std::string_view data, std::unique_ptr<ParsedDocument>& document)
      : data_(data), document_(document) {}

  FieldValue root;
  Members root_members;
  std::deque<Members> groups; // the members of each Head or Body object met

  static bool on_document_begin(json::error_code& /*ec*/) { return true; }
  static bool on_document_end(json::error_code& /*ec*/) { return true; }
  bool on_object_begin(json::error_code& /*ec*/) {
    beginContainer(FieldValue::Kind::object);
    return true;
  }
  bool on_object_end(std::size_t /*n*/, json::error_code& /*ec*/) {
    --depth_;
    return true;
  }
  bool on_array_begin(json::error_code& /*ec*/) {
    beginContainer(FieldValue::Kind::other);
    return true;
  }
  bool on_array_end(std::size_t /*n*/, json::error_code& /*ec*/) {
    --depth_;
    return true;
  }
  bool on_key_part(json::string_view part, std::size_t /*n*/, json::error_code& /*ec*/) {
    key_.append(part.data(), part.size());
    return true;
  }
  bool on_key(json::string_view last, std::size_t /*n*/, json::error_code& /*ec*/) {
    key_.append(last.data(), last.size());
    if (depth_ < kLevels) {
      Level& level = levels_[depth_];
      level.wanted = level.members != nullptr &&
                     (depth_ == 1 ? isHeadOrBody(key_)
                                  : (level.is_head ? isHeadField(key_) : isBodyField(key_)));
      if (level.wanted) {
        level.key = key_;
      }
    }
    key_.clear();
    return true;
  }
  bool on_string_part(json::string_view part, std::size_t /*n*/, json::error_code& /*ec*/) {
    if (wanted()) {
      text_.append(part.data(), part.size());
    }
    return true;
  }
  bool on_string(json::string_view last, std::size_t /*n*/, json::error_code& /*ec*/) {
    if (depth_ == 0) {
      setValue(valueOf(FieldValue::Kind::string));
      return true;
    }
    if (!wanted()) {
      return true;
    }
    FieldValue value = valueOf(FieldValue::Kind::string);
    const std::string_view piece(last.data(), last.size());
    if (text_.empty() && liesInMessage(piece)) {
      value.text = piece; // no escape in it: read where it lies
    } else {
      text_.append(piece);
      if (!document_) {
        document_ = std::make_unique<ParsedDocument>();
      }
      value.text = document_->unescaped.emplace_back(std::move(text_));
      text_.clear();
    }
    setValue(value);
    return true;
  }
  static bool on_number_part(json::string_view /*s*/, json::error_code& /*ec*/) { return true; }
  bool on_int64(std::int64_t number, json::string_view /*s*/, json::error_code& /*ec*/) {
    FieldValue value = valueOf(FieldValue::Kind::int64);
    value.number = number;
    setValue(value);
    return true;
  }
  bool on_uint64(std::uint64_t /*u*/, json::string_view /*s*/, json::error_code& /*ec*/) {
    setValue(valueOf(FieldValue::Kind::other));
    return true;
  }
  bool on_double(double /*d*/, json::string_view /*s*/, json::error_code& /*ec*/) {
    setValue(valueOf(FieldValue::Kind::other));
    return true;
  }
  bool on_bool(bool /*b*/, json::error_code& /*ec*/) {
    setValue(valueOf(FieldValue::Kind::other));
    return true;
  }
  bool on_null(json::error_code& /*ec*/) {
    setValue(valueOf(FieldValue::Kind::null));
    return true;
  }
  static bool on_comment_part(json::string_view /*s*/, json::error_code& /*ec*/) { return true; }
  static bool on_comment(json::string_view /*s*/, json::error_code& /*ec*/) { return true; }

private:
  // Depth 0 is the document, 1 the members of the root object, 2 those of Head and Body;
  // nothing deeper is part of a Message.
  static constexpr std::size_t kLevels = 3;
  struct Level {
    Members* members = nullptr; // where this level's members are kept; null: nowhere
    bool is_head = false;
    bool wanted = false; // the last key is kept, so its value is too
    std::string key;
  };

  bool wanted() const { return depth_ < kLevels && levels_[depth_].wanted; }

  bool liesInMessage(std::string_view piece) const {
    const auto begin = reinterpret_cast<std::uintptr_t>(data_.data());
    const auto at = reinterpret_cast<std::uintptr_t>(piece.data());
    return at >= begin && at + piece.size() <= begin + data_.size();
  }

  void setValue(FieldValue value) {
    if (depth_ == 0) {
      root = value;
      return;
    }
    if (!wanted()) {
      return;
    }
    Level& level = levels_[depth_];
    record(*level.members, level.key, value);
    level.wanted = false;
  }

  void beginContainer(FieldValue::Kind kind) {
    Members* inner = nullptr;
    bool inner_is_head = false;
    if (depth_ == 0 && kind == FieldValue::Kind::object) {
      inner = &root_members;
      setValue(valueOf(kind));
    } else if (depth_ == 1 && wanted() && kind == FieldValue::Kind::object) {
      inner_is_head = equalsIgnoringAsciiCase(levels_[1].key, "Head");
      FieldValue value = valueOf(kind);
      value.group = groups.size();
      inner = &groups.emplace_back();
      setValue(value);
    } else {
      setValue(valueOf(kind));
    }
    ++depth_;
    if (depth_ < kLevels) {
      levels_[depth_] = Level{inner, inner_is_head, false, {}};
    }
  }

  std::string_view data_;
  std::unique_ptr<ParsedDocument>& document_;
  std::size_t depth_ = 0;
  std::array<Level, kLevels> levels_{};
  std::string key_;
  std::string text_;
};

// A null leaves the field as it was.
template <class Text>
std::string readString(const FieldValue& value, std::string_view name, Text& field) {
  if (value.kind == FieldValue::Kind::null) {
    return {};
  }
  if (value.kind != FieldValue::Kind::string) {
    return "member \"" + std::string(name) + "\" is not a string";
  }
  field = Text(value.text);
  return {};
}

std::string readInteger(const FieldValue& value, std::string_view name,
                        std::optional<std::int64_t>& field) {
  if (value.kind == FieldValue::Kind::null) {
    return {};
  }
  if (value.kind != FieldValue::Kind::int64) {
    return "member \"" + std::string(name) + "\" is not a 64-bit integer";
  }
  field = value.number;
  return {};
}

std::string readInteger(const FieldValue& value, std::string_view name, std::int64_t& field) {
  std::optional<std::int64_t> read;
  auto error = readInteger(value, name, read);
  if (read) {
    field = *read;
  }
  return error;
}

// Every member whose key matches without regard to case is applied in order, so when an object
// holds a key in several spellings the last one wins.
std::string decodeHead(const Members& head, Message::HeadGroup& out) {
  for (const Member& member : head) {
    std::string error;
    if (equalsIgnoringAsciiCase(member.key, "session_id")) {
      error = readInteger(member.value, "session_id", out.SessionId);
    } else if (equalsIgnoringAsciiCase(member.key, "status")) {
      error = readInteger(member.value, "status", out.Status);
    }
    if (!error.empty()) {
      return error;
    }
  }
  return {};
}

std::string decodeBody(const Members& body, Message::BodyGroup& out) {
  const std::array<std::pair<std::string_view, std::string*>, 4> texts{{
      {"error", &out.Error},
      {"error_description", &out.ErrorDescription},
      {"socket", &out.Socket},
      {"name", &out.Name},
  }};
  for (const Member& member : body) {
    std::string error;
    if (equalsIgnoringAsciiCase(member.key, "error_code")) {
      error = readInteger(member.value, "error_code", out.ErrorCode);
    }
    if (equalsIgnoringAsciiCase(member.key, "payload")) {
      error = readString(member.value, "payload", out.Payload);
    }
    for (const auto& [name, field] : texts) {
      if (equalsIgnoringAsciiCase(member.key, name)) {
        error = readString(member.value, name, *field);
      }
    }
    if (!error.empty()) {
      return error;
    }
  }
  return {};
}

std::string decodeInto(std::string_view data, std::unique_ptr<ParsedDocument>& document,
                       Message& message) {
  // The options of json::parse: depth 32, no comments, no trailing commas, valid UTF-8 only.
  json::basic_parser<MessageHandler> parser(json::parse_options{}, data, document);
  json::error_code ec;
  const std::size_t used = parser.write_some(false, data.data(), data.size(), ec);
  if (!ec && used < data.size()) {
    ec = json::error::extra_data;
  }
  if (ec) {
    return "invalid JSON: " + ec.message();
  }
  const MessageHandler& read = parser.handler();
  if (read.root.kind == FieldValue::Kind::null) {
    return {};
  }
  if (read.root.kind != FieldValue::Kind::object) {
    return "the message is not a JSON object";
  }
  for (const Member& member : read.root_members) {
    const bool is_head = equalsIgnoringAsciiCase(member.key, "Head");
    if (member.value.kind == FieldValue::Kind::null) {
      continue;
    }
    if (member.value.kind != FieldValue::Kind::object) {
      return std::string("member \"") + (is_head ? "Head" : "Body") + "\" is not an object";
    }
    const Members& group = read.groups[member.value.group];
    std::string error = is_head ? decodeHead(group, message.Head) : decodeBody(group, message.Body);
    if (!error.empty()) {
      return error;
    }
  }
  return {};
}

} // namespace

DecodedMessage decodeMessage(std::string_view data) {
  DecodedMessage decoded;
  decoded.error = decodeInto(data, decoded.document, decoded.message);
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
