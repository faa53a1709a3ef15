// Payload layout: "CHAOS <printer> <seq> <filler length>\n", the filler, "\nEND\n".
#include "chaos/chaos_job.hpp"

#include "support/test_relay.hpp"

#include <charconv>

namespace {

char fillerByte(ChaosJobId id, std::size_t index) {
  return static_cast<char>('a' +
                           (id.seq * 7 + static_cast<std::uint64_t>(id.printer) * 3 + index) % 26);
}

constexpr std::string_view kTrailer = "\nEND\n";

template <class Number> bool takeNumber(std::string_view& text, char end, Number& value) {
  const auto [rest, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || rest == text.data() + text.size() || *rest != end) {
    return false;
  }
  text.remove_prefix(static_cast<std::size_t>(rest - text.data()) + 1);
  return true;
}

} // namespace

std::string chaosJobPayload(ChaosJobId id, std::size_t filler_bytes) {
  std::string payload = "CHAOS " + std::to_string(id.printer) + " " + std::to_string(id.seq) + " " +
                        std::to_string(filler_bytes) + "\n";
  for (std::size_t k = 0; k < filler_bytes; ++k) {
    payload.push_back(fillerByte(id, k));
  }
  payload += kTrailer;
  return payload;
}

std::string chaosJobMessage(const std::string& socket, std::string_view payload) {
  return R"({"Head":{"status":1},"Body":{"socket":")" + socket + R"(","payload":")" +
         encodeBase64ForTest(payload) + "\"}}";
}

std::optional<ChaosJobId> parseChaosJob(std::string_view bytes) {
  constexpr std::string_view kMagic = "CHAOS ";
  if (!bytes.starts_with(kMagic)) {
    return std::nullopt;
  }
  bytes.remove_prefix(kMagic.size());
  ChaosJobId id;
  std::size_t filler_bytes = 0;
  if (!takeNumber(bytes, ' ', id.printer) || !takeNumber(bytes, ' ', id.seq) ||
      !takeNumber(bytes, '\n', filler_bytes) || bytes.size() != filler_bytes + kTrailer.size() ||
      !bytes.ends_with(kTrailer)) {
    return std::nullopt;
  }
  for (std::size_t k = 0; k < filler_bytes; ++k) {
    if (bytes[k] != fillerByte(id, k)) {
      return std::nullopt;
    }
  }
  return id;
}
