// Fuzzes the decoding of relay messages: any bytes the relay sends must decode or be refused
// cleanly, a refused message must leave nothing behind, and every verdict, error text and field
// must be the one the previous decoder (a whole Boost.JSON document) gave; the job's bytes,
// decoded as the message was read, must be what the reference Base64 decoder makes of the
// reference's payload.
#include "link/relay_protocol.hpp"
#include "support/relay_message_reference.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  DecodedMessage decoded = decodeMessage(text);
  if (!decoded.ok()) {
    const Message& message = decoded.message;
    if (message.Head.SessionId || message.Head.Status != 0 || !message.Body.Socket.empty() ||
        !message.Body.Name.empty() || !message.Body.Payload.empty()) {
      std::abort(); // a refused message must not be used
    }
  }
  // Decoding depends on nothing but the text.
  if (decodeMessage(text).error != decoded.error) {
    std::abort();
  }
  const ReferenceMessage expected = referenceDecodeMessage(text);
  if (!sameAsReference(decoded, expected) || !sameBytesAsReference(decoded, expected)) {
    std::abort();
  }
  return 0;
}
