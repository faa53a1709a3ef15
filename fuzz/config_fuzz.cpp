// Fuzzes the decoding of conf.json: any file text must decode or be refused with a reason, and a
// record that decoded must be written back to a text that decodes to the very same record.
#include "shell/config.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ReadConfResult decoded = decodeConfig(text);
  if (!decoded.ok()) {
    return 0;
  }
  // The store id and the language always have a value after a successful read.
  if (decoded.conf.Id.empty() || decoded.conf.Lang.empty()) {
    std::abort();
  }
  // A save followed by a read gives back what was saved, whatever bytes the values hold.
  const ReadConfResult again = decodeConfig(encodeConfig(decoded.conf));
  if (!again.ok() || !(again.conf == decoded.conf)) {
    std::abort();
  }
  return 0;
}
