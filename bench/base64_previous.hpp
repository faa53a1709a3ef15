// The Base64 decoder the agent used before the table-driven one, kept so that the
// micro-benchmark can show both on the same machine.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Same contract as decodeBase64: the decoded bytes, or nothing when `text` is not valid Base64.
std::optional<std::string> decodeBase64Previous(std::string_view text);
