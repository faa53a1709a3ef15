// The one thread that writes and removes kept-job files, in the order they were asked for, so
// that the link's loop never waits on the disk: a file and its folder are flushed for each kept
// job, and on an SD card or eMMC under writeback that takes from milliseconds to seconds.
#pragma once

#include "print/kept_job_file.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class SpoolWriter {
public:
  // Told, on the writer's thread, why a file could not be written; nothing is written after that.
  using Failed = std::function<void(const std::string& error)>;

  // At most `max_pending_stores` files wait to be written; `before_write` (a seam for tests,
  // may be empty) runs on the writer's thread before each one.
  SpoolWriter(std::size_t max_pending_stores, std::function<void()> before_write);
  // Finishes what is pending for at most shutdown_limit, then ends the thread; one stuck on a
  // failing disk is left behind rather than waited for.
  ~SpoolWriter();
  SpoolWriter(const SpoolWriter&) = delete;
  SpoolWriter& operator=(const SpoolWriter&) = delete;

  static constexpr std::chrono::seconds shutdown_limit{5};

  // Files go to `folder` from now on. The thread runs while there is something to write or
  // remove, and ends after a few idle seconds.
  void useFolder(const std::string& folder, Failed failed);
  // Writes a job's file under `name`. False when nothing will be written: no folder, a write
  // that failed before, or too many files waiting.
  bool store(std::string name, Destination destination,
             std::chrono::system_clock::time_point arrived,
             std::shared_ptr<const std::string> data);
  // Removes a file after its store; a store still waiting is simply never written.
  void remove(const std::string& name);
  // Waits until every store and removal asked for so far is done, for at most `limit`; true
  // when they are. Any thread.
  bool finish(std::chrono::milliseconds limit);

private:
  struct Shared;
  static std::thread startIfIdle(const std::shared_ptr<Shared>& shared);
  std::shared_ptr<Shared> shared_;
};
