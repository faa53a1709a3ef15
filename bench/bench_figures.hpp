// The settings of an ostrevan-bench run and every figure it collects, shared by the measuring
// code (harness.cpp) and the report (bench_report.cpp).
#pragma once

#include "bench_phases.hpp"
#include "bench_pinning.hpp"

#include <cstddef>
#include <map>
#include <string>
#include <vector>

inline constexpr std::size_t kSizes[] = {100, 4096, 24000};

// The floors' names among the contenders: the bare connect, write and close of the job's bytes;
// the same after reading the relay's frame for the job from a WebSocket link; and that again,
// waiting for the printer's end before the close, as the agent does before it calls a job sent.
inline constexpr const char* kFloor = "floor";
inline constexpr const char* kReceivingFloor = "receiving floor";
inline constexpr const char* kConfirmingFloor = "confirming floor";

struct Options {
  int runs = 5;
  std::size_t rate_jobs = 3000;
  std::size_t latency_jobs = 1000;
  std::size_t warmup_jobs = 300;
  std::size_t memory_jobs = 100000;
  std::size_t syscall_jobs = 2000; // per size in the strace pass; 0 leaves the pass out
  bool pin = true;
  CpuPlan cpus; // where the harness and the contenders run, from `pin` and the CPUs we may use
  std::string agent = OSTREVAN_BENCH_AGENT;
  std::string source_dir = OSTREVAN_SOURCE_DIR;
};

using SizeFigures = std::map<std::size_t, PhaseFigures>; // rate figures merged with latency

// System calls per job of one contender and size, from the strace pass.
struct SyscallFigures {
  bool ok = false;
  std::string error;
  std::map<std::string, double> per_job; // by call name
  double total_per_job = 0;
};

struct RunFigures {
  std::map<std::string, SizeFigures> by_contender;
  // Only the run that holds the strace pass (the last one) fills these.
  std::map<std::string, std::map<std::size_t, SyscallFigures>> syscalls;
  // The agent's thread names with its link up and idle: before the first job and after the
  // last, between printer connections.
  std::vector<std::string> agent_threads_before_jobs;
  std::vector<std::string> agent_threads_between_jobs;
};

struct MemoryFigures {
  std::vector<double> startup_ms;
  long idle_no_link_kib = -1;
  int idle_no_link_fds = -1;
  long ws_link_kib = -1;
  long wss_link_kib = -1;
  long wss_link_anon_kib = -1; // RssAnon: the agent's own heap and stacks
  long wss_link_file_kib = -1; // RssFile: pages of the binary and the shared libraries
  int wss_link_fds = -1;
  long wss_system_store_kib = -1;
  long after_1k_kib = -1;
  int after_1k_fds = -1;
  long after_all_kib = -1;
  int after_all_fds = -1;
  long peak_kib = -1;
  double wss_jobs_per_second = 0;
  double wss_cpu_us_per_job = -1;
  std::string error;
};

struct BenchFigures {
  CpuPlan cpus;
  std::vector<RunFigures> runs;
  MemoryFigures memory;
  long stripped_bytes = -1;
};
