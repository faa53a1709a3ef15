// The relay's wire formats: the address dialled, the authentication message, decoding of the
// messages the relay sends, and the names under which close codes are shown.
#include "link/relay_protocol.hpp"

#include "link/base64.hpp"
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

// The members a Message is made of, whatever the case of their keys; the Body's come last.
enum class Field {
  none,
  head,
  body,
  session_id,
  status,
  error,
  error_code,
  error_description,
  socket,
  name,
  payload,
};

// By length first, so that a key is compared with three names at most: head, body and name (4),
// status and socket (6), session_id and error_code (10) share their lengths.
Field fieldOf(std::string_view key) {
  const auto is = [key](std::string_view name) { return equalsIgnoringAsciiCase(key, name); };
  switch (key.size()) {
  case 4:
    return is("head")   ? Field::head
           : is("body") ? Field::body
           : is("name") ? Field::name
                        : Field::none;
  case 5:
    return is("error") ? Field::error : Field::none;
  case 6:
    return is("status") ? Field::status : is("socket") ? Field::socket : Field::none;
  case 7:
    return is("payload") ? Field::payload : Field::none;
  case 10:
    return is("session_id")   ? Field::session_id
           : is("error_code") ? Field::error_code
                              : Field::none;
  case 17:
    return is("error_description") ? Field::error_description : Field::none;
  default:
    return Field::none;
  }
}

bool isHeadField(Field field) {
  return field == Field::session_id || field == Field::status;
}

bool isBodyField(Field field) {
  return field >= Field::error;
}

// A member of the root object (group 0), or of the Head or Body object numbered `group`.
struct Member {
  std::size_t group;
  Field field;
  std::string key;
  FieldValue value;
};

// Members are kept as the JSON library's documents kept them, which the relay's messages have
// always been read by: a key that comes again exactly (same case) takes the place of its first
// appearance with its last value, and spellings that differ in case are members of their own.
// All groups share one list, in which each group's members keep their order; `from` is where
// the group's members may start.
using Members = std::vector<Member>;

void record(Members& members, std::size_t from, Member member) {
  for (std::size_t k = from; k < members.size(); ++k) {
    if (members[k].group == member.group && members[k].key == member.key) {
      members[k].value = member.value;
      return;
    }
  }
  members.push_back(std::move(member));
}

// Boost.JSON's parser with a handler of our own: only the members that make up a Message are
// kept, and a string without escapes is kept as a view into the message itself, so that a job's
// payload is never copied. A string with escapes (`\/`, `\r\n`) comes in unescaped pieces and is
// put together in ParsedDocument. The handler also decodes a payload's Base64 ahead of the
// parser (readAheadPayload), which then skips what was decoded.
class MessageHandler {
public:
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_key_size = -1;
  static constexpr std::size_t max_string_size = -1;

  MessageHandler(std::string_view data, std::unique_ptr<ParsedDocument>& document,
                 std::optional<PayloadReadAhead>& read_ahead)
      : data_(data), document_(document), read_ahead_(read_ahead) {
    members.reserve(8); // a job's members (Head, Body, status, socket, payload) in one allocation
  }

  // True when the parser, fed up to just after a quote, stands at the first character of the
  // value of a Body member spelled "payload", whose key ended at `key_end` in the message: the
  // last key it met is that one, no value has come since, and only the colon and the opening
  // quote were read after it.
  bool atPayloadValue(const char* key_end) const {
    return payload_key_end_ == key_end && wanted() && !run_.open;
  }

  // Decodes the run of whole Base64 quanta that starts at `value` (the payload's first
  // character) into the job's buffer, and returns the characters taken: the parser goes on after
  // them. Such characters are plain string characters to the parser too (no quote, backslash,
  // control character or byte above 0x7F), so skipping them changes nothing it judges.
  std::size_t readAheadPayload(const char* value) {
    const std::string_view rest(value,
                                static_cast<std::size_t>(data_.data() + data_.size() - value));
    run_ = Run{};
    run_.open = true;
    const std::size_t taken = decodeBase64Run(rest, run_.bytes);
    run_.decoded = rest.substr(0, taken);
    return taken;
  }

  FieldValue root;
  Members members; // of the root object and of each Head or Body object met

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
    // A key in one piece (no escape) is read where it lies.
    const std::string_view piece(last.data(), last.size());
    std::string_view key = piece;
    if (!key_.empty()) {
      key_.append(piece);
      key = key_;
    }
    payload_key_end_ = nullptr;
    if (depth_ < kLevels && levels_[depth_].kept) {
      Level& level = levels_[depth_];
      const Field field = fieldOf(key);
      level.wanted = depth_ == 1     ? field == Field::head || field == Field::body
                     : level.is_head ? isHeadField(field)
                                     : isBodyField(field);
      if (level.wanted) {
        level.field = field;
        level.key = key;
        if (field == Field::payload && liesInMessage(piece)) {
          payload_key_end_ = piece.data() + piece.size();
        }
      }
    }
    key_.clear();
    return true;
  }
  bool on_string_part(json::string_view part, std::size_t /*n*/, json::error_code& /*ec*/) {
    if (!wanted()) {
      return true;
    }
    if (run_.open && !run_.in_pieces) {
      // An escape after the run: the string is put together from the run and the pieces.
      text_.assign(run_.decoded);
      run_.in_pieces = true;
    }
    text_.append(part.data(), part.size());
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
    if (run_.open && !run_.in_pieces && liesInMessage(piece) &&
        piece.data() == run_.decoded.data() + run_.decoded.size()) {
      // The read-ahead payload ends without an escape: its text lies in the message, and the
      // parser's last piece (the padding, if any) completes its bytes.
      value.text = std::string_view(run_.decoded.data(), run_.decoded.size() + piece.size());
      finishReadAhead(value.text, piece);
    } else if (!run_.open && text_.empty() && liesInMessage(piece)) {
      value.text = piece; // no escape in it: read where it lies
    } else {
      if (run_.open && !run_.in_pieces) {
        text_.assign(run_.decoded);
      }
      text_.append(piece);
      if (!document_) {
        document_ = std::make_unique<ParsedDocument>();
      }
      // A read-ahead payload with escapes is decoded again from this text, as any such payload.
      value.text = document_->unescaped.emplace_back(std::move(text_));
      text_.clear();
    }
    run_ = Run{};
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
    bool kept = false; // this level's members are kept, in `group`
    bool is_head = false;
    std::size_t group = 0;
    std::size_t first = 0; // where in `members` the group's members start
    bool wanted = false;   // the last key is kept, so its value is too
    Field field = Field::none;
    std::string key;
  };

  // The payload string being read ahead: its first characters, decoded already into `bytes` and
  // skipped by the parser, and whether the rest came in pieces (escapes).
  struct Run {
    bool open = false;
    bool in_pieces = false;
    std::string_view decoded;
    std::string bytes; // sized for the rest of the message
  };

  bool wanted() const { return depth_ < kLevels && levels_[depth_].wanted; }

  // The payload's bytes: the run's, then those of its last characters (the padding, if any).
  void finishReadAhead(std::string_view text, std::string_view rest) {
    std::optional<std::string> bytes(std::move(run_.bytes));
    std::string rest_bytes;
    if (decodeBase64(rest, rest_bytes)) {
      bytes->append(rest_bytes); // within the room sized for the rest of the message
    } else {
      bytes.reset();
    }
    read_ahead_ = PayloadReadAhead{text, std::move(bytes)};
  }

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
    record(members, level.first, Member{level.group, level.field, level.key, value});
    level.wanted = false;
  }

  void beginContainer(FieldValue::Kind kind) {
    Level inner;
    if (depth_ == 0 && kind == FieldValue::Kind::object) {
      inner.kept = true; // the root object's members: group 0
      setValue(valueOf(kind));
    } else if (depth_ == 1 && wanted() && kind == FieldValue::Kind::object) {
      inner.kept = true;
      inner.is_head = levels_[1].field == Field::head;
      inner.group = ++groups_;
      FieldValue value = valueOf(kind);
      value.group = inner.group;
      setValue(value);
      inner.first = members.size();
    } else {
      setValue(valueOf(kind));
    }
    ++depth_;
    if (depth_ < kLevels) {
      levels_[depth_] = std::move(inner);
    }
  }

  std::string_view data_;
  std::unique_ptr<ParsedDocument>& document_;
  std::optional<PayloadReadAhead>& read_ahead_;
  const char* payload_key_end_ = nullptr; // of the last key, when it is a Body's payload
  Run run_;
  std::size_t depth_ = 0;
  std::size_t groups_ = 0; // Head and Body objects met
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

// Every member of the group whose key matches without regard to case is applied in order, so
// when an object holds a key in several spellings the last one wins.
std::string decodeHead(const Members& members, std::size_t group, Message::HeadGroup& out) {
  for (const Member& member : members) {
    if (member.group != group) {
      continue;
    }
    std::string error;
    if (member.field == Field::session_id) {
      error = readInteger(member.value, "session_id", out.SessionId);
    } else if (member.field == Field::status) {
      error = readInteger(member.value, "status", out.Status);
    }
    if (!error.empty()) {
      return error;
    }
  }
  return {};
}

std::string decodeBody(const Members& members, std::size_t group, Message::BodyGroup& out) {
  for (const Member& member : members) {
    if (member.group != group) {
      continue;
    }
    std::string error;
    switch (member.field) {
    case Field::error:
      error = readString(member.value, "error", out.Error);
      break;
    case Field::error_code:
      error = readInteger(member.value, "error_code", out.ErrorCode);
      break;
    case Field::error_description:
      error = readString(member.value, "error_description", out.ErrorDescription);
      break;
    case Field::socket:
      error = readString(member.value, "socket", out.Socket);
      break;
    case Field::name:
      error = readString(member.value, "name", out.Name);
      break;
    case Field::payload:
      error = readString(member.value, "payload", out.Payload);
      break;
    default:
      break;
    }
    if (!error.empty()) {
      return error;
    }
  }
  return {};
}

using MessageParser = json::basic_parser<MessageHandler>;

// Where a payload's value seems to start: the closing quote of a key spelled "payload" in any
// case, then a colon and an opening quote, white space aside. Only a guess from the bytes (it may
// lie in another member, or another string): the parser confirms it.
struct PayloadSpot {
  std::size_t key_end;     // the key's closing quote
  std::size_t value_begin; // just after the value's opening quote
};

std::size_t skipWhiteSpace(std::string_view data, std::size_t at) {
  while (at < data.size() &&
         (data[at] == ' ' || data[at] == '\t' || data[at] == '\n' || data[at] == '\r')) {
    ++at;
  }
  return at;
}

// Horspool's search for the key with its quotes, in any case: the byte under the last place of
// the window says how far the window may move, most often its whole length.
constexpr std::string_view kQuotedPayload = "\"payload\"";

constexpr std::array<std::uint8_t, 256> makePayloadShifts() {
  std::array<std::uint8_t, 256> shifts{};
  shifts.fill(static_cast<std::uint8_t>(kQuotedPayload.size()));
  for (std::size_t i = 0; i + 1 < kQuotedPayload.size(); ++i) {
    const auto shift = static_cast<std::uint8_t>(kQuotedPayload.size() - 1 - i);
    const char c = kQuotedPayload[i];
    shifts[static_cast<unsigned char>(c)] = shift;
    if (c >= 'a' && c <= 'z') {
      shifts[static_cast<unsigned char>(c - 'a' + 'A')] = shift;
    }
  }
  return shifts;
}

constexpr std::array<std::uint8_t, 256> kPayloadShifts = makePayloadShifts();

std::optional<PayloadSpot> findPayloadSpot(std::string_view data, std::size_t from) {
  const std::size_t last = kQuotedPayload.size() - 1;
  for (std::size_t at = from; at + last < data.size();
       at += kPayloadShifts[static_cast<unsigned char>(data[at + last])]) {
    if (data[at + last] != '"' || data[at] != '"' ||
        fieldOf(data.substr(at + 1, last - 1)) != Field::payload) {
      continue;
    }
    const std::size_t colon = skipWhiteSpace(data, at + last + 1);
    if (colon == data.size() || data[colon] != ':') {
      continue;
    }
    const std::size_t value = skipWhiteSpace(data, colon + 1);
    if (value == data.size() || data[value] != '"') {
      continue;
    }
    return PayloadSpot{at + last, value + 1};
  }
  return std::nullopt;
}

// Hands the parser the next part of the message; false once the message is refused.
bool feed(MessageParser& parser, std::string_view part, bool more, json::error_code& ec) {
  const std::size_t used = parser.write_some(more, part.data(), part.size(), ec);
  if (!ec && used < part.size()) {
    ec = json::error::extra_data;
  }
  return !ec;
}

// One pass over the message. The parser reads it up to the payload's opening quote; the Base64
// decoder takes the payload's characters from there straight into the job's buffer for as long as
// they are whole quanta of its alphabet; the parser goes on from where the decoder stopped (the
// padding, the closing quote, the rest of the message). A guess that the parser does not confirm
// is read on as any other part, so every message is judged by the parser alone, as before.
json::error_code readMessage(MessageParser& parser, std::string_view data) {
  json::error_code ec;
  std::size_t at = 0;
  for (auto spot = findPayloadSpot(data, at); spot; spot = findPayloadSpot(data, at)) {
    if (!feed(parser, data.substr(at, spot->value_begin - at), true, ec)) {
      return ec;
    }
    at = spot->value_begin;
    MessageHandler& handler = parser.handler();
    if (handler.atPayloadValue(data.data() + spot->key_end)) {
      at += handler.readAheadPayload(data.data() + at);
      break;
    }
  }
  feed(parser, data.substr(at), false, ec);
  return ec;
}

std::string decodeInto(std::string_view data, std::unique_ptr<ParsedDocument>& document,
                       std::optional<PayloadReadAhead>& read_ahead, Message& message) {
  // The options of json::parse: depth 32, no comments, no trailing commas, valid UTF-8 only.
  MessageParser parser(json::parse_options{}, data, document, read_ahead);
  const json::error_code ec = readMessage(parser, data);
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
  for (const Member& member : read.members) {
    if (member.group != 0 || member.value.kind == FieldValue::Kind::null) {
      continue;
    }
    const bool is_head = member.field == Field::head;
    if (member.value.kind != FieldValue::Kind::object) {
      return std::string("member \"") + (is_head ? "Head" : "Body") + "\" is not an object";
    }
    const std::size_t group = member.value.group;
    std::string error = is_head ? decodeHead(read.members, group, message.Head)
                                : decodeBody(read.members, group, message.Body);
    if (!error.empty()) {
      return error;
    }
  }
  return {};
}

} // namespace

DecodedMessage decodeMessage(std::string_view data) {
  DecodedMessage decoded;
  decoded.error = decodeInto(data, decoded.document, decoded.payload_read_ahead, decoded.message);
  if (!decoded.ok()) {
    // Nothing of a message that failed to decode may be used.
    decoded.message = Message{};
    decoded.payload_read_ahead.reset();
  }
  return decoded;
}

std::optional<std::string> decodePayload(DecodedMessage& decoded) {
  const std::string_view payload = decoded.message.Body.Payload;
  std::optional<PayloadReadAhead>& read_ahead = decoded.payload_read_ahead;
  // The same place in the message is the same member's text: a payload read ahead but replaced
  // by a later member is not the one that counts.
  if (read_ahead && read_ahead->text.data() == payload.data() &&
      read_ahead->text.size() == payload.size()) {
    std::optional<std::string> bytes = std::move(read_ahead->bytes);
    read_ahead.reset();
    return bytes;
  }
  return decodeBase64(payload);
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
