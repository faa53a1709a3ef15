// The kept-job folder: files named job-<sequence>.kept so that the folder's order is the jobs'
// order, each written through a temporary file and a rename.
#include "print/job_spool.hpp"

#include "shell/file_io.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::string_view kPrefix = "job-";
constexpr std::string_view kSuffix = ".kept";

std::string fileName(std::uint64_t sequence) {
  char name[64];
  std::snprintf(name, sizeof name, "job-%020llu.kept", static_cast<unsigned long long>(sequence));
  return name;
}

// The sequence in "job-<digits>.kept", or 0 for any other name.
std::uint64_t sequenceOf(std::string_view name) {
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
    return 0;
  }
  const std::string_view digits =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  std::uint64_t sequence = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9' || sequence > UINT64_MAX / 10 - 9) {
      return 0;
    }
    sequence = sequence * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return digits.empty() ? 0 : sequence;
}

// A job's temporary file, ".job-<digits>.kept.XXXXXX" (replaceFile's name for it): left behind
// when the agent died between creating it and the rename, so it was never a job.
bool isUnfinished(std::string_view name) {
  constexpr std::size_t kRandomPart = 6; // mkostemp's XXXXXX
  if (name.size() < 2 + kRandomPart || !name.starts_with('.') ||
      name[name.size() - kRandomPart - 1] != '.') {
    return false;
  }
  return sequenceOf(name.substr(1, name.size() - kRandomPart - 2)) != 0;
}

} // namespace

std::string JobSpool::makeFolder() {
  if (folder_made_) {
    return {};
  }
  if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
    return osFailure("mkdir", folder_, errno);
  }
  struct stat status {};
  if (::stat(folder_.c_str(), &status) != 0) {
    return osFailure("stat", folder_, errno);
  }
  if (!S_ISDIR(status.st_mode)) {
    return osFailure("mkdir", folder_, ENOTDIR);
  }
  folder_made_ = true;
  return {};
}

JobSpool::Loaded JobSpool::load() {
  Loaded loaded;
  DIR* dir = ::opendir(folder_.c_str());
  if (dir == nullptr) {
    if (errno != ENOENT) { // no folder yet: no job was ever kept
      loaded.listing_error = osFailure("opendir", folder_, errno);
    }
    return loaded;
  }
  std::vector<std::pair<std::uint64_t, std::string>> names;
  std::vector<std::string> unfinished;
  for (;;) {
    errno = 0; // readdir's end and its failure differ only in errno
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        loaded.listing_error = osFailure("readdir", folder_, errno);
      }
      break;
    }
    const std::string name = entry->d_name;
    if (const std::uint64_t sequence = sequenceOf(name); sequence != 0) {
      names.emplace_back(sequence, name);
    } else if (isUnfinished(name)) {
      unfinished.push_back(name);
    }
  }
  ::closedir(dir);
  // No writer can be busy with one of them: one agent owns the folder, and its own writer is
  // given the folder only after this load.
  for (const std::string& name : unfinished) {
    ::unlink((folder_ + "/" + name).c_str());
  }
  std::sort(names.begin(), names.end());
  for (const auto& [sequence, name] : names) {
    next_sequence_ = std::max(next_sequence_, sequence + 1);
    const std::string path = folder_ + "/" + name;
    const FileText file = readWholeFile(path);
    std::string why = file.error;
    if (why.empty()) {
      DecodedKeptJob decoded = decodeKeptJob(file.text);
      if (decoded.job) {
        loaded.jobs.emplace_back(name, std::move(*decoded.job));
        continue;
      }
      why = decoded.error;
    }
    // Kept aside for a look, never read again.
    ::rename(path.c_str(), (path + ".damaged").c_str());
    loaded.skipped.emplace_back(name, why);
  }
  return loaded;
}

std::string JobSpool::nextName() {
  return fileName(next_sequence_++);
}

std::string JobSpool::write(const std::string& name, const KeptJobRecord& job) {
  if (std::string error = makeFolder(); !error.empty()) {
    return error;
  }
  return replaceFile(folder_ + "/" + name, encodeKeptJob(job));
}

void JobSpool::remove(const std::string& name) {
  if (!name.empty()) {
    ::unlink((folder_ + "/" + name).c_str());
  }
}
