// Base64: strict decoding of print payloads (standard alphabet, padding required, CR and LF
// skipped), and the plain encoding of the handshake key and proxy credentials.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The decoded bytes, or nothing when `text` is not valid Base64.
std::optional<std::string> decodeBase64(std::string_view text);
// Decodes into `out`, which is resized once, so that a job's bytes can go straight into the
// caller's buffer. False when `text` is not valid Base64 (`out` is then empty). `text` must not
// lie inside `out`.
bool decodeBase64(std::string_view text, std::string& out);
// The same without vector instructions: the path ARM boards take, and on x86 the one that
// decodes whatever the AVX2 blocks leave. Kept apart so that it is tested on every machine.
bool decodeBase64Scalar(std::string_view text, std::string& out);

// The standard alphabet with padding, in one line.
std::string encodeBase64(std::string_view bytes);
