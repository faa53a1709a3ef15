// The measured phases: a contender is anything that can put a job on the benchmark printer;
// a phase sends it jobs back to back (rate) or one at a time (latency) and checks every byte.
#pragma once

#include "bench_counters.hpp"
#include "bench_printer.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

struct Contender {
  std::string name;
  // The bytes that go on the wire for a job: a relay frame, or the job itself for the floor.
  std::function<std::string(const std::string& job)> prepare;
  // Puts prepared bytes on their way; false when that failed.
  std::function<bool(const std::string& wire)> send;
  Subject subject; // the contender's process, or the floor's thread: for its counters
};

// At most this many jobs between the relay and the printer (half the printer's listen backlog).
// The relay and the printer share one CPU: a contender that outpaced the printer's accepts
// filled its listen backlog, and each SYN dropped there cost a second-long retransmit that
// measured the harness, not the contender. The window is far more than a contender needs to
// stay busy.
constexpr std::size_t kJobWindow = 256;

struct PhaseFigures {
  bool ok = false;
  std::string error;
  double jobs_per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  double cpu_us_per_job = -1; // the contender's user + system CPU time in the rate phase
  double voluntary_switches_per_job = -1; // its voluntary context switches in the rate phase
};

// The bytes of job `index` of `size` bytes: every byte value occurs, and the first eight bytes
// carry the index, so that a job delivered twice or out of order fails the check.
std::string jobBytes(std::size_t size, std::size_t index);

// `count` jobs sent as fast as the contender takes them; the rate runs from the first send to
// the last job's last byte at the printer.
PhaseFigures measureRate(const Contender& contender, BenchPrinter& printer, std::size_t size,
                         std::size_t count, std::chrono::milliseconds limit);
// `count` jobs, each sent only when the one before has reached the printer (and, with
// `when_asleep`, once all the contender's threads sleep again); the latency runs from the send
// to the job's last byte at the printer.
PhaseFigures measureLatency(const Contender& contender, BenchPrinter& printer, std::size_t size,
                            std::size_t count, bool when_asleep = false);
