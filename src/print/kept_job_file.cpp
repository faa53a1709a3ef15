// The kept-job file: a few text lines with lengths, the raw bytes, and a 64-bit FNV-1a check
// over everything before it. Nothing in it is trusted until the check holds. Version 1 files
// (network printers only, written before local queues kept jobs) still load.
#include "print/kept_job_file.hpp"

#include <charconv>
#include <cstdio>

namespace {

constexpr std::string_view kMagic = "OSTREVAN KEPT JOB 2\n";
constexpr std::string_view kMagicNetworkOnly = "OSTREVAN KEPT JOB 1\n";
static_assert(kMagic.size() == kMagicNetworkOnly.size());

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char byte : bytes) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= 1099511628211ULL;
  }
  return hash;
}

std::string hex(std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// Reads "<name> <decimal>\n" off the front of `rest`.
std::optional<std::uint64_t> takeNumber(std::string_view& rest, std::string_view name) {
  if (rest.substr(0, name.size()) != name || rest.size() <= name.size() ||
      rest[name.size()] != ' ') {
    return std::nullopt;
  }
  rest.remove_prefix(name.size() + 1);
  const std::size_t end = rest.find('\n');
  // Written without leading zeros, so one job has one file text.
  if (end == std::string_view::npos || end == 0 || (end > 1 && rest[0] == '0')) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [last, ec] = std::from_chars(rest.data(), rest.data() + end, value);
  if (ec != std::errc() || last != rest.data() + end) {
    return std::nullopt;
  }
  rest.remove_prefix(end + 1);
  return value;
}

// Reads "<name> <length>\n<bytes>\n" off the front of `rest`.
std::optional<std::string_view> takeBytes(std::string_view& rest, std::string_view name) {
  const auto length = takeNumber(rest, name);
  if (!length || *length >= rest.size() || rest[*length] != '\n') {
    return std::nullopt;
  }
  const std::string_view bytes = rest.substr(0, *length);
  rest.remove_prefix(*length + 1);
  return bytes;
}

// Reads "kind <network|local>\n" off the front of `rest`.
std::optional<Destination::Kind> takeKind(std::string_view& rest) {
  for (const auto kind : {Destination::Kind::network, Destination::Kind::local}) {
    const std::string line = "kind " + std::string(kindText(kind)) + "\n";
    if (rest.starts_with(line)) {
      rest.remove_prefix(line.size());
      return kind;
    }
  }
  return std::nullopt;
}

} // namespace

std::string_view kindText(Destination::Kind kind) {
  switch (kind) {
  case Destination::Kind::network:
    return "network";
  case Destination::Kind::local:
    return "local";
  }
  return "network";
}

std::string encodeKeptJob(const KeptJobRecord& job) {
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(job.arrived.time_since_epoch()).count();
  std::string file(kMagic);
  file += "arrived " + std::to_string(millis < 0 ? 0 : millis) + "\n";
  file += "kind " + std::string(kindText(job.destination.kind)) + "\n";
  const std::string& name = job.destination.name;
  file += "destination " + std::to_string(name.size()) + "\n" + name + "\n";
  file += "data " + std::to_string(job.data.size()) + "\n";
  file += job.data;
  file += "\n";
  file += "check " + hex(fnv1a(file)) + "\n";
  return file;
}

DecodedKeptJob decodeKeptJob(std::string_view file) {
  DecodedKeptJob decoded;
  // The check comes last and covers everything before it: a cut-off file fails here first.
  const std::size_t check_at = file.rfind("check ");
  if (check_at == std::string_view::npos || file.size() - check_at != 6 + 16 + 1 ||
      file.back() != '\n') {
    decoded.error = "the file is cut off";
    return decoded;
  }
  const std::string_view body = file.substr(0, check_at);
  if (file.substr(check_at + 6, 16) != hex(fnv1a(body))) {
    decoded.error = "the file is damaged";
    return decoded;
  }
  std::string_view rest = body;
  const bool network_only = rest.starts_with(kMagicNetworkOnly);
  if (!network_only && !rest.starts_with(kMagic)) {
    decoded.error = "not a kept job";
    return decoded;
  }
  rest.remove_prefix(kMagic.size());
  const auto arrived = takeNumber(rest, "arrived");
  std::optional<Destination::Kind> kind = Destination::Kind::network;
  std::optional<std::string_view> name;
  if (network_only) {
    name = takeBytes(rest, "socket");
  } else {
    kind = takeKind(rest);
    name = takeBytes(rest, "destination");
  }
  const auto data = takeBytes(rest, "data");
  // The clock's own range ends in the year 2262: a later arrival is no time at all.
  constexpr auto kLatestArrival =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::duration::max())
                                     .count());
  if (!arrived || !kind || !name || !data || !rest.empty() || *arrived > kLatestArrival) {
    decoded.error = "the file is damaged";
    return decoded;
  }
  KeptJobRecord job;
  job.destination = Destination{*kind, std::string(*name)};
  job.arrived = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::milliseconds(static_cast<std::int64_t>(*arrived))));
  job.data = std::string(*data);
  decoded.job = std::move(job);
  return decoded;
}
