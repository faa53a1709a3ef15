// Fuzzes the panel's request reader: any bytes, split into reads of any sizes, give the same
// requests, refusal or end as the same bytes read as they come (but for Beast's two quirks
// below); refusals are only 400, 413 and 431; no body passes its limit and what a connection
// holds stays bounded.
#include "panel/request_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Small limits, so that short inputs reach them.
constexpr RequestLimits kLimits{512, 256};
// The buffer may grow to twice a full header and one read past it, plus the body.
constexpr std::size_t kMostHeld = 2 * (kLimits.header + 65536) + kLimits.body + 64;

void check(bool holds) {
  if (!holds) {
    std::abort();
  }
}

// Everything the reader makes of `input`, read in pieces whose sizes come from `sizes` (cycled;
// 0 means as much as fits), then the client's close.
std::vector<std::string> read(std::string_view input, std::string_view sizes) {
  using Progress = RequestReader::Progress;
  RequestReader reader(kLimits);
  std::vector<std::string> seen;
  size_t at = 0;
  for (size_t step = 0;; ++step) {
    Progress progress = Progress::need_more;
    if (at == input.size()) {
      progress = reader.endOfInput();
    } else {
      std::span<char> room = reader.prepare();
      check(!room.empty());
      size_t piece = sizes.empty() ? 0 : static_cast<unsigned char>(sizes[step % sizes.size()]);
      size_t n = std::min(room.size(), input.size() - at);
      if (piece != 0) {
        n = std::min(n, piece);
      }
      std::memcpy(room.data(), input.data() + at, n);
      reader.commit(n);
      at += n;
      progress = reader.parse();
    }
    check(reader.heldBytes() <= kMostHeld);
    while (progress == Progress::header_done || progress == Progress::request_done) {
      if (progress == Progress::header_done) {
        seen.push_back(reader.expectsContinue() ? "header 100" : "header");
      } else {
        ReadRequest taken = reader.take();
        const HttpRequest& request = taken.request;
        check(request.body.size() <= kLimits.body);
        check(taken.version == 10 || taken.version == 11);
        check(!request.method.empty());
        seen.push_back(request.method + ' ' + request.target + ' ' + request.body + ' ' +
                       std::to_string(request.headers.size()) + (taken.keep_alive ? "k" : "c"));
      }
      progress = reader.parse();
    }
    if (progress == Progress::refused) {
      int status = reader.refusalStatus();
      check(status == 400 || status == 413 || status == 431);
      seen.push_back("refused " + std::to_string(status));
      return seen;
    }
    if (progress == Progress::ended) {
      seen.push_back("ended");
      return seen;
    }
  }
}

} // namespace

// The input's first byte says how many of the following bytes are read sizes; the rest is what
// the client sends.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const size_t size_count = std::min<size_t>(static_cast<unsigned char>(all[0]) % 8, size - 1);
  const std::string_view sizes = all.substr(1, size_count);
  const std::string_view input = all.substr(1 + size_count);

  std::vector<std::string> split = read(input, sizes);
  std::vector<std::string> whole = read(input, "");
  auto [split_at, whole_at] = std::mismatch(split.begin(), split.end(), whole.begin(), whole.end());
  if (split_at == split.end() && whole_at == whole.end()) {
    return 0;
  }
  // Both end in an end or a refusal, so where they part both have an event. Two of Beast's ways
  // make the reads' sizes matter, and only there: its header limit counts the request line and
  // the fields apart when they come in one read (a header up to twice the limit may pass), and
  // it looks for the end of a header that came in pieces before it parses it, so a broken header
  // that never gets its blank line may be a 400 in one read and an end or a 431 in pieces.
  check(split_at != split.end() && whole_at != whole.end());
  auto waitedForTheEnd = [](const std::string& end) {
    return end == "ended" || end == "refused 431";
  };
  check(*split_at == "refused 431" || *whole_at == "refused 431" ||
        (*split_at == "refused 400" && waitedForTheEnd(*whole_at)) ||
        (*whole_at == "refused 400" && waitedForTheEnd(*split_at)));
  return 0;
}
