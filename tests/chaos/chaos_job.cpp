// Payload layout: "CHAOS <printer> <seq> <filler length>\n", the filler, "\nEND\n".
#include "chaos/chaos_job.hpp"

#include "support/test_relay.hpp"

#include <charconv>

namespace {

// Builds the bytes of a test print job and recognises them again when they come back. Builder and
// readers share fillerByte, so a received job can be checked byte for byte from its own header,
// with no copy of the payload kept. The three readers take the header off with takeHeader and
// check what follows with beginsBody. They differ in what they accept: exactly one job, also the
// beginning of one, or a job lying among other bytes.
constexpr std::string_view kMagic = "CHAOS ";
constexpr std::string_view kTrailer = "\nEND\n";

// Printer 1, seq 2, index 0 gives (14 + 3 + 0) % 26 = 17, an 'r', and the next byte is 's'. The
// next seq shifts the pattern by 7, so bytes of neighbouring jobs do not match.
char fillerByte(ChaosJobId id, std::size_t index) {
  return static_cast<char>('a' +
                           (id.seq * 7 + static_cast<std::uint64_t>(id.printer) * 3 + index) % 26);
}

// A number that runs to the end of the text is refused, since its last digits may be cut off: "12"
// alone could be the start of "123". `text` moves past the number and `end` only on success.
template <class Number> bool takeNumber(std::string_view& text, char end, Number& value) {
  const auto [rest, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || rest == text.data() + text.size() || *rest != end) {
    return false;
  }
  text.remove_prefix(static_cast<std::size_t>(rest - text.data()) + 1);
  return true;
}

struct Header {
  ChaosJobId id;
  std::size_t filler_bytes = 0;
};

// The header line off the front of `bytes`; nothing when it is not there whole.
std::optional<Header> takeHeader(std::string_view& bytes) {
  if (!bytes.starts_with(kMagic)) {
    return std::nullopt;
  }
  bytes.remove_prefix(kMagic.size());
  Header header;
  if (!takeNumber(bytes, ' ', header.id.printer) || !takeNumber(bytes, ' ', header.id.seq) ||
      !takeNumber(bytes, '\n', header.filler_bytes)) {
    return std::nullopt;
  }
  return header;
}

// Whether `rest` (what follows the header) is the start of the job's filler and trailer.
bool beginsBody(const Header& header, std::string_view rest) {
  const std::size_t filler = std::min(rest.size(), header.filler_bytes);
  for (std::size_t k = 0; k < filler; ++k) {
    if (rest[k] != fillerByte(header.id, k)) {
      return false;
    }
  }
  // An empty remainder passes, so a job cut inside its filler still counts as begun. Bytes after
  // the trailer make the remainder longer than kTrailer and fail.
  return kTrailer.starts_with(rest.substr(filler));
}

} // namespace

std::string chaosJobPayload(ChaosJobId id, std::size_t filler_bytes) {
  std::string payload = std::string(kMagic) + std::to_string(id.printer) + " " +
                        std::to_string(id.seq) + " " + std::to_string(filler_bytes) + "\n";
  for (std::size_t k = 0; k < filler_bytes; ++k) {
    payload.push_back(fillerByte(id, k));
  }
  payload += kTrailer;
  return payload;
}

// Base64 keeps the payload's newlines out of the JSON string; `socket` goes in as it stands and
// must need no escaping.
std::string chaosJobMessage(const std::string& socket, std::string_view payload) {
  return R"({"Head":{"status":1},"Body":{"socket":")" + socket + R"(","payload":")" +
         encodeBase64ForTest(payload) + "\"}}";
}

std::string chaosLocalJobMessage(const std::string& queue, std::string_view payload) {
  return R"({"Head":{"status":1},"Body":{"name":")" + queue + R"(","payload":")" +
         encodeBase64ForTest(payload) + "\"}}";
}

std::optional<ChaosJobId> parseChaosJob(std::string_view bytes) {
  const std::optional<Header> header = takeHeader(bytes);
  // takeHeader has already shortened `bytes`, so the size is that of the body. beginsBody alone
  // would accept a cut job.
  if (!header || bytes.size() != header->filler_bytes + kTrailer.size() ||
      !beginsBody(*header, bytes)) {
    return std::nullopt;
  }
  return header->id;
}

ChaosArrival classifyChaosBytes(std::string_view bytes) {
  std::string_view rest = bytes;
  const std::optional<Header> header = takeHeader(rest);
  if (!header || !beginsBody(*header, rest)) {
    return {};
  }
  // With 10 filler bytes, a body of 15 is whole and one of 12 is cut; beginsBody has ruled out
  // longer ones.
  const bool whole = rest.size() == header->filler_bytes + kTrailer.size();
  return {whole ? ChaosArrival::Kind::whole : ChaosArrival::Kind::cut, header->id};
}

std::optional<ChaosJobId> findChaosJob(std::string_view text) {
  // Going on one byte after each failed match lets a whole job be found behind a damaged or cut
  // one.
  for (std::size_t at = text.find(kMagic); at != std::string_view::npos;
       at = text.find(kMagic, at + 1)) {
    std::string_view rest = text.substr(at);
    const std::optional<Header> header = takeHeader(rest);
    const std::size_t length = header ? header->filler_bytes + kTrailer.size() : 0;
    // The slice ends where the job should, because beginsBody refuses bytes after the trailer and
    // the text may well go on.
    if (header && rest.size() >= length && beginsBody(*header, rest.substr(0, length)) &&
        rest.substr(header->filler_bytes, kTrailer.size()) == kTrailer) {
      return header->id;
    }
  }
  return std::nullopt;
}
