// Rate and latency phases, and the check that every job reached the printer whole and in order.
#include "bench_phases.hpp"

#include "bench_stats.hpp"

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Every printed job against the job that was sent; the first mismatch is the error.
std::string checkJobs(const std::vector<PrintedJob>& jobs, std::size_t size, std::size_t first) {
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    if (jobs[k].size != size || jobs[k].hash != jobHash(jobBytes(size, first + k))) {
      return "job " + std::to_string(k) + " arrived with " + std::to_string(jobs[k].size) +
             " bytes that differ from what was sent";
    }
  }
  return {};
}

} // namespace

std::string jobBytes(std::size_t size, std::size_t index) {
  // The pattern is made once per size: making a job must cost the floor next to nothing.
  static thread_local std::map<std::size_t, std::string> patterns;
  std::string& pattern = patterns[size];
  if (pattern.size() != size) {
    pattern.assign(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
      pattern[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    }
  }
  std::string bytes = pattern;
  const std::uint64_t stamp = (index + 1) * 0x9E3779B97F4A7C15ULL;
  std::memcpy(bytes.data(), &stamp, std::min<std::size_t>(size, sizeof stamp));
  return bytes;
}

PhaseFigures measureRate(const Contender& contender, BenchPrinter& printer, std::size_t size,
                         std::size_t count, std::chrono::milliseconds limit) {
  PhaseFigures figures;
  printer.clear();
  // Made before the clock starts: on a busy harness CPU, Base64 and framing of 24 000-byte jobs
  // would otherwise be what sets the pace.
  std::vector<std::string> wires;
  wires.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    wires.push_back(contender.prepare(jobBytes(size, k)));
  }
  const Counters before = readCounters(contender.subject);
  const Clock::time_point first_send = Clock::now();
  for (std::size_t k = 0; k < count; ++k) {
    if (k >= kJobWindow && !printer.waitFor(k - kJobWindow + 1, limit)) {
      figures.error = "only " + std::to_string(printer.count()) + " jobs reached the printer";
      return figures;
    }
    if (!contender.send(wires[k])) {
      figures.error = "sending job " + std::to_string(k) + " failed";
      return figures;
    }
  }
  if (!printer.waitFor(count, limit)) {
    figures.error = "only " + std::to_string(printer.count()) + " of " + std::to_string(count) +
                    " jobs reached the printer";
    return figures;
  }
  const std::vector<PrintedJob> jobs = printer.jobs(0, count);
  figures.error = checkJobs(jobs, size, 0);
  if (!figures.error.empty()) {
    return figures;
  }
  const Counters after = readCounters(contender.subject);
  if (before.ok && after.ok) {
    const auto jobs = static_cast<double>(count);
    figures.cpu_us_per_job = (after.cpu_seconds - before.cpu_seconds) * 1e6 / jobs;
    figures.voluntary_switches_per_job =
        static_cast<double>(after.voluntary_switches - before.voluntary_switches) / jobs;
  }
  const double seconds = micros(jobs.back().done - first_send) / 1e6;
  figures.jobs_per_second = static_cast<double>(count) / seconds;
  figures.ok = true;
  return figures;
}

PhaseFigures measureLatency(const Contender& contender, BenchPrinter& printer, std::size_t size,
                            std::size_t count, bool when_asleep) {
  PhaseFigures figures;
  printer.clear();
  std::vector<Clock::time_point> sent(count);
  for (std::size_t k = 0; k < count; ++k) {
    const std::string wire = contender.prepare(jobBytes(size, k));
    sent[k] = Clock::now();
    if (!contender.send(wire)) {
      figures.error = "sending job " + std::to_string(k) + " failed";
      return figures;
    }
    if (!printer.waitFor(k + 1, std::chrono::seconds(10))) {
      figures.error = "job " + std::to_string(k) + " did not reach the printer within 10 s";
      return figures;
    }
    // Under strace the contender is still finishing the job (its log line, its hand-overs)
    // when the printer has it; the next job must not find it awake.
    if (when_asleep && !waitUntilAsleep(contender.subject, std::chrono::seconds(1))) {
      figures.error = "the contender did not go idle within 1 s of job " + std::to_string(k);
      return figures;
    }
  }
  const std::vector<PrintedJob> jobs = printer.jobs(0, count);
  figures.error = checkJobs(jobs, size, 0);
  if (!figures.error.empty()) {
    return figures;
  }
  std::vector<double> latencies;
  latencies.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    latencies.push_back(micros(jobs[k].done - sent[k]));
  }
  figures.p50_us = percentile(latencies, 0.50);
  figures.p99_us = percentile(latencies, 0.99);
  figures.jobs_per_second = static_cast<double>(count) / (micros(jobs.back().done - sent[0]) / 1e6);
  figures.ok = true;
  return figures;
}
