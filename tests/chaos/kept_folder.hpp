// The agent's kept-job folder (spool/ beside its configuration) as the soak sees it: which soak
// jobs its files hold, and what a crash may leave there. Read only while the agent is dead or
// idle: a file being renamed into place may be missed otherwise.
#pragma once

#include "chaos/chaos_job.hpp"

#include <string>
#include <vector>

struct KeptFolder {
  std::vector<ChaosJobId> jobs;        // one per job file that holds a whole soak job
  std::vector<std::string> unreadable; // job files that hold none
  std::vector<std::string> temporary;  // .job-*.kept.* : a write that never finished
  std::vector<std::string> damaged;    // *.damaged : set aside by the agent at a load
  std::size_t job_files = 0;           // job-*.kept
};
KeptFolder readKeptFolder(const std::string& folder);

// Leaves a temporary file as a kept-job write cut short by a crash leaves it, with the first
// part of a file in it; its name, or empty when it could not be written.
std::string plantTornWrite(const std::string& folder);
