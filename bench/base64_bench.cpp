// ostrevan-base64-bench: how fast the agent's Base64 decoder and the previous one decode a
// full-size job (24 000 bytes, 32 000 characters of Base64), in one line and broken into
// 76-column CRLF lines, as a Markdown table of MB/s: 10^6 characters of Base64 per second of the
// thread's CPU time.
#include "base64_previous.hpp"
#include "link/base64.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <openssl/evp.h>
#include <string>

namespace {

std::string encode(const std::string& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(written));
  return text;
}

std::string breakLines(const std::string& text, std::size_t columns) {
  std::string broken;
  for (std::size_t at = 0; at < text.size(); at += columns) {
    broken += text.substr(at, columns) + "\r\n";
  }
  return broken;
}

// One decoder under test: decodes `text` into `holder`; false when it refuses the text.
using Decoder = std::function<bool(const std::string& text, std::string& holder)>;

// CPU time of this thread: other programs on a busy machine do not count against a decoder.
double threadSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The best of several rounds of about 100 ms of CPU each, in MB/s of Base64 text.
double megabytesPerSecond(const Decoder& decode, const std::string& text) {
  std::string holder;
  double best = 0;
  for (int round = 0; round < 7; ++round) {
    std::size_t decoded = 0;
    const double started = threadSeconds();
    double seconds = 0;
    while (seconds < 0.1) {
      for (int k = 0; k < 64; ++k) {
        decoded += decode(text, holder) ? 1 : 0;
      }
      seconds = threadSeconds() - started;
    }
    best = std::max(best, static_cast<double>(decoded * text.size()) / seconds / 1e6);
  }
  return best;
}

} // namespace

int main() {
  std::string bytes(24000, '\0');
  std::uint32_t state = 2463534242U;
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(state);
  }
  const std::string one_line = encode(bytes);
  const std::string crlf_lines = breakLines(one_line, 76);

  const std::array<std::pair<const char*, Decoder>, 3> decoders = {{
      {"previous: one character a step, new string",
       [](const std::string& text, std::string& holder) {
         auto out = decodeBase64Previous(text);
         return out && (holder = std::move(*out), true);
       }},
      {"the agent's (AVX2 blocks, else four characters a step), new string",
       [](const std::string& text, std::string& holder) {
         auto out = decodeBase64(text);
         return out && (holder = std::move(*out), true);
       }},
      {"the agent's, into a reused buffer",
       [](const std::string& text, std::string& holder) { return decodeBase64(text, holder); }},
  }};

  std::printf("Base64 decoding of a %zu-byte job: %zu characters in one line, %zu in 76-column "
              "CRLF lines; best of 7 rounds of 100 ms of CPU time.\n\n",
              bytes.size(), one_line.size(), crlf_lines.size());
  std::printf("| decoder | MB/s, one line | MB/s, CRLF lines |\n|---|---:|---:|\n");
  bool all_right = true;
  double agent_one_line = 0;
  for (std::size_t k = 0; k < decoders.size(); ++k) {
    const auto& [name, decode] = decoders[k];
    // Each decoder must give the job's bytes back before it is timed.
    std::string holder;
    if (!decode(one_line, holder) || holder != bytes || !decode(crlf_lines, holder) ||
        holder != bytes) {
      std::printf("| %s | wrong bytes | wrong bytes |\n", name);
      all_right = false;
      continue;
    }
    const double plain = megabytesPerSecond(decode, one_line);
    const double broken = megabytesPerSecond(decode, crlf_lines);
    if (k != 0) {
      agent_one_line = std::max(agent_one_line, plain);
    }
    std::printf("| %s | %.0f | %.0f |\n", name, plain, broken);
  }
  const bool met = agent_one_line >= 1000;
  std::printf("\n| target | measured | verdict |\n|---|---:|---|\n");
  std::printf("| Base64 decoding >= 1 GB/s (the agent's, one line) | %.0f MB/s | %s |\n",
              agent_one_line, met ? "met" : "NOT met");
  return all_right ? 0 : 1;
}
