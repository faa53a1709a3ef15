// The benchmark's network printer: accepts one connection per job on 127.0.0.1, reads it to its
// end, time-stamps the moment the job's last byte has arrived (the client ended its side) and
// ends the connection at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct PrintedJob {
  std::chrono::steady_clock::time_point done; // end of stream seen
  std::size_t size = 0;
  std::uint64_t hash = 0; // jobHash of the bytes, checked against the job that was sent
};

// A 64-bit hash of a job's bytes: enough to tell them from another job's or a damaged copy.
std::uint64_t jobHash(std::string_view bytes);

class BenchPrinter {
public:
  BenchPrinter();
  ~BenchPrinter();
  BenchPrinter(const BenchPrinter&) = delete;
  BenchPrinter& operator=(const BenchPrinter&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  std::string socket() const { return "127.0.0.1:" + std::to_string(port_); }

  // Jobs completed so far, in order of acceptance.
  std::size_t count() const;
  // Waits until `total` jobs have completed; false when `limit` ran out first.
  bool waitFor(std::size_t total, std::chrono::milliseconds limit) const;
  // A copy of the jobs [from, from + n).
  std::vector<PrintedJob> jobs(std::size_t from, std::size_t n) const;
  // Forgets the jobs recorded so far (between phases, so that memory stays flat).
  void clear();

private:
  void serve();
  void receive(int fd); // and closes it

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  bool stopping_ = false;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<PrintedJob> done_;
  std::thread thread_;
  std::vector<char> buffer_ = std::vector<char>(64 * 1024);
  std::string received_; // the connection being read
};
