// What crosses the link to the print relay: the address dialled, the authentication message,
// the messages the relay sends, and the names of close codes.
#pragma once

#include "shell/config.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

inline constexpr std::size_t kMaxMessageBytes = 32768;
inline constexpr std::string_view kSubprotocol = "qorl";

// "ws://" when Secure is exactly "no", else "wss://"; then host ":" port "/ws/".
std::string endpointAddress(const Config::ServerGroup& server);

// The exact bytes of the authentication message: sorted keys, no white space, a final line feed.
std::string authMessage(std::string_view account, std::string_view id, std::string_view user,
                        std::string_view key);

// One message from the relay.
struct Message {
  struct HeadGroup {
    std::optional<std::int64_t> SessionId;
    std::int64_t Status = 0;
  };
  struct BodyGroup {
    std::string Error;
    std::int64_t ErrorCode = 0;
    std::string ErrorDescription;
    std::string Socket;       // host:port of a network printer
    std::string Name;         // a local print queue
    std::string_view Payload; // Base64, where it lies in the message's text (or, when JSON
                              // escapes spelled it, in the decoded message): a job's payload is
                              // not copied before it is decoded
  };
  HeadGroup Head;
  BodyGroup Body;
};

struct ParsedDocument;

// A payload whose Base64 was decoded as the message was read: the text it was decoded from, where
// it lies in the message, and its bytes (nothing when the text is not valid Base64).
struct PayloadReadAhead {
  std::string_view text;
  std::optional<std::string> bytes;
};

// A decoded message's payload is a view into the text it was decoded from, or into the decoded
// message itself when the JSON string held escapes: both must outlive its use.
struct DecodedMessage {
  DecodedMessage();
  ~DecodedMessage();
  DecodedMessage(DecodedMessage&&) noexcept;
  DecodedMessage& operator=(DecodedMessage&&) noexcept;

  Message message;
  std::string error; // empty when decoded
  bool ok() const { return error.empty(); }

  std::unique_ptr<ParsedDocument> document;
  std::optional<PayloadReadAhead> payload_read_ahead; // for decodePayload
};

// Reads the message in one pass: a payload that lies in the message without escapes is decoded
// from Base64 as the parser comes to it, straight into the job's buffer. Whether that payload is
// valid Base64 is no part of the message's verdict: only a job that prints it asks (decodePayload).
DecodedMessage decodeMessage(std::string_view data);

// The job's bytes, Body.Payload decoded from Base64, or nothing when it is not valid Base64.
// Bytes decoded as the message was read are moved out, once; any other payload (one spelled
// with escapes, or one that a later member replaced) is decoded now.
std::optional<std::string> decodePayload(DecodedMessage& decoded);

// "StatusNormalClosure" for 1000 ..., "StatusCode(N)" for any other code, -1 included.
std::string closeStatusName(int code);
