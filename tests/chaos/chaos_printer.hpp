// A raw TCP printer on loopback for the chaos soak that can be switched off and on. Off, it
// refuses connections; switching it off closes its listener at once, so that connections the
// kernel had completed but the printer not yet accepted are reset, and may also cut the job it
// is printing: what a power cut does to a real printer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>

class ChaosPrinter {
public:
  // Bytes kept of one connection; a soak job is a few kilobytes, so more is garbage anyway.
  static constexpr std::size_t kMaxConnectionBytes = 1024 * 1024;

  // `on_job` gets the printer's index and the bytes of each connection that carried any.
  ChaosPrinter(int index, std::uint64_t seed, std::function<void(int, std::string)> on_job);
  ~ChaosPrinter();
  ChaosPrinter(const ChaosPrinter&) = delete;
  ChaosPrinter& operator=(const ChaosPrinter&) = delete;

  bool ok() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  std::string socket() const { return "127.0.0.1:" + std::to_string(port_); }

  // Both return once the printer is off (or on again); false when that failed. With
  // `cut_job`, the next job that comes within 5 s is read only in part and its connection
  // reset, and connections that come in the next 300 ms wait in the accept queue until the
  // listener closes.
  bool switchOff(bool cut_job);
  bool switchOn();

  // Jobs cut by a switch-off so far.
  std::size_t jobsCut() const;
  // When the printer last received a job (the epoch before the first): a printer with kept jobs
  // waiting gets the next one only at their next retry.
  std::chrono::steady_clock::time_point lastJobAt() const;

private:
  enum class Power { on, switching_off, off };

  void serve();
  void readConnection(int fd);
  bool cutNextJob(int listen_fd);
  void wake();

  int index_;
  std::function<void(int, std::string)> on_job_;
  std::uint16_t port_ = 0;
  int wake_fds_[2] = {-1, -1};
  std::mt19937_64 random_; // the serving thread's
  mutable std::mutex mu_;
  std::condition_variable changed_;
  Power power_ = Power::on;
  bool cut_on_switch_off_ = false;
  std::size_t jobs_cut_ = 0;
  std::chrono::steady_clock::time_point last_job_at_{};
  int listen_fd_ = -1;
  bool ending_ = false;
  std::thread thread_;
};
