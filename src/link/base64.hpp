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

// For a reader that meets the text as it goes (the relay message's parser): decodes the run of
// whole quanta of alphabet characters at the start of `text` into `out`, which is sized once for
// all of `text` so that the rest can be appended without moving it, and returns the characters
// taken, a multiple of four. It stops at the first quantum that holds any other character (the
// padding, a line break, a quote, a refused character): decodeBase64 judges the rest, and the
// run's bytes followed by the rest's are the bytes of the whole text, or the whole text is
// refused with the rest.
std::size_t decodeBase64Run(std::string_view text, std::string& out);
// The same without vector instructions, tested on every machine like decodeBase64Scalar.
std::size_t decodeBase64RunScalar(std::string_view text, std::string& out);

// The standard alphabet with padding, in one line.
std::string encodeBase64(std::string_view bytes);
