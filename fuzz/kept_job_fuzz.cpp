// Fuzzes the reading of kept-job files: a damaged or cut-off file on disk must be refused with a
// reason, never crash the agent, and a file that reads must write back to the same bytes. Each
// input is tried as it is and with a check that holds, so that the fuzzer reaches the fields.
#include "print/kept_job_file.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// The same FNV-1a check the file carries.
std::string withCheck(std::string_view body) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char byte : body) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= 1099511628211ULL;
  }
  char check[32];
  std::snprintf(check, sizeof check, "check %016llx\n", static_cast<unsigned long long>(hash));
  return std::string(body) + check;
}

void decodeOne(std::string_view file) {
  const DecodedKeptJob decoded = decodeKeptJob(file);
  if (decoded.job.has_value() == !decoded.error.empty()) {
    std::abort(); // a job, or a reason: exactly one
  }
  if (!decoded.job) {
    return;
  }
  const std::string written = encodeKeptJob(*decoded.job);
  // A file of the first version (network printers only) is written back in the current one.
  if (file.starts_with("OSTREVAN KEPT JOB 1\n")) {
    const DecodedKeptJob again = decodeKeptJob(written);
    if (!again.job || again.job->destination != decoded.job->destination ||
        again.job->arrived != decoded.job->arrived || again.job->data != decoded.job->data) {
      std::abort();
    }
    return;
  }
  if (written != file) {
    std::abort(); // the file says one thing only
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  decodeOne(file);
  decodeOne(withCheck(file));
  return 0;
}
