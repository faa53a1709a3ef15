// Names as the agent gives them: job-<sequence>.kept, written through .job-<sequence>.kept.XXXXXX
// and a rename.
#include "chaos/kept_folder.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

// A kept-job file is a few kilobytes for a soak job; anything much larger is not one.
constexpr std::uintmax_t kMaxFileBytes = std::uintmax_t{1024} * 1024;

} // namespace

// Sorts the entries by name alone and opens only the job files. A folder that is missing or cannot
// be listed ends the loop at once and gives the same result as an empty one.
KeptFolder readKeptFolder(const std::string& folder) {
  KeptFolder kept;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    // Tested first, so a temporary name that ends in .damaged is not counted as temporary as well.
    if (name.ends_with(".damaged")) {
      kept.damaged.push_back(name);
      continue;
    }
    if (name.starts_with(".job-") && name.find(".kept.") != std::string::npos) {
      kept.temporary.push_back(name);
      continue;
    }
    if (!name.starts_with("job-") || !name.ends_with(".kept")) {
      continue;
    }
    // Counted before the content is judged, so job_files equals jobs plus unreadable.
    ++kept.job_files;
    std::error_code size_ec;
    const std::uintmax_t size = std::filesystem::file_size(entry.path(), size_ec);
    std::ifstream file(entry.path(), std::ios::binary);
    // The size is checked before reading so that a huge file never fills memory; one of exactly 1
    // MiB is still read.
    const std::string text = size_ec || size > kMaxFileBytes
                                 ? std::string()
                                 : std::string(std::istreambuf_iterator<char>(file), {});
    const std::optional<ChaosJobId> job = findChaosJob(text);
    if (job) {
      kept.jobs.push_back(*job);
    } else {
      kept.unreadable.push_back(name);
    }
  }
  return kept;
}

std::string plantTornWrite(const std::string& folder) {
  // The leading dot and the .kept. inside make readKeptFolder list this file as temporary, not as
  // a job file.
  const std::string name = ".job-00000000000000999999.kept.Chaos9";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::ofstream file(folder + "/" + name, std::ios::binary);
  file << "OSTREVAN KEPT JOB 2\nkind network\n";
  file.close();
  // Tested after close, which flushes: a failed open, write or flush all leave the stream false.
  return file ? name : std::string();
}
