// The folder where kept print jobs wait on disk, so that they outlive a restart of the agent: one
// file per job, named in arrival order, written whole or not at all.
#pragma once

#include "print/kept_job_file.hpp"

#include <cstdint>
#include <string>
#include <vector>

class JobSpool {
public:
  // The folder is made (mode 0700) when the first job is stored. A spool that cannot be made
  // or written keeps nothing on disk; error() says why.
  explicit JobSpool(std::string folder) : folder_(std::move(folder)) {}

  bool usable() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& folder() const { return folder_; }

  struct Loaded {
    std::vector<std::pair<std::string, KeptJobRecord>> jobs;  // file name and job, in order
    std::vector<std::pair<std::string, std::string>> skipped; // file name and why it was skipped
  };
  // The jobs in the folder, oldest first. A damaged file is renamed NAME.damaged and skipped;
  // a temporary file left by a write that never finished is removed.
  Loaded load();

  // Writes one job; returns the file's name, or empty when it could not be written (the spool
  // is then unusable, and error() says why).
  std::string store(const KeptJobRecord& job);
  // Removes a job's file once it has been delivered or dropped.
  void remove(const std::string& name);

private:
  bool makeFolder();

  std::string folder_;
  std::string error_;
  bool folder_made_ = false;
  std::uint64_t next_sequence_ = 1;
};
