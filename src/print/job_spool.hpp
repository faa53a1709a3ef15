// The folder where kept print jobs wait on disk, so that they outlive a restart of the agent: one
// file per job, named in arrival order, written whole or not at all. Loading and naming belong to
// the link's loop; writing and removing to the spool writer's thread (spool_writer.hpp), each on
// its own copy.
#pragma once

#include "print/kept_job_file.hpp"

#include <cstdint>
#include <string>
#include <vector>

class JobSpool {
public:
  // The folder is made (mode 0700) when the first job is written.
  explicit JobSpool(std::string folder) : folder_(std::move(folder)) {}

  const std::string& folder() const { return folder_; }

  struct Loaded {
    std::vector<std::pair<std::string, KeptJobRecord>> jobs;  // file name and job, in order
    std::vector<std::pair<std::string, std::string>> skipped; // file name and why it was skipped
    // Why the folder could not be listed, empty when it could (a missing folder is an empty one).
    // Such a folder must not pass for an empty one: its jobs would silently never be retried.
    std::string listing_error;
  };
  // The jobs in the folder, oldest first. A damaged file is renamed NAME.damaged and skipped;
  // a temporary file left by a write that never finished is removed.
  Loaded load();

  // The name of the next job's file, after every file loaded.
  std::string nextName();

  // Writes one job's file; returns the error text, empty on success.
  std::string write(const std::string& name, const KeptJobRecord& job);
  // Removes a job's file once it has been delivered or dropped.
  void remove(const std::string& name);

private:
  std::string makeFolder();

  std::string folder_;
  bool folder_made_ = false;
  std::uint64_t next_sequence_ = 1;
};
