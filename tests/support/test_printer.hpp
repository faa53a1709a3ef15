// A network printer for tests: listens on 127.0.0.1 and records the bytes of each connection
// separately, or misbehaves on purpose (stalls, resets, reads slowly, never ends the connection,
// never accepts) to test the agent's handling.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TestPrinter {
public:
  enum class Behaviour {
    record,       // reads each connection to its end, then ends it
    stall,        // accepts, never reads, keeps the connection open until destroyed
    reset,        // reads at most 1 000 bytes, then resets the connection (power lost)
    slow,         // reads 512 bytes every 50 ms through a small window, then ends it
    keep_open,    // reads each connection to its end, keeps it open until destroyed
    never_accept, // leaves connections in its queue; destroyed, it resets them (switched off)
  };

  // Port 0 picks a free port. ok() tells whether the listener is up.
  explicit TestPrinter(std::uint16_t port = 0, Behaviour behaviour = Behaviour::record);
  ~TestPrinter();
  TestPrinter(const TestPrinter&) = delete;
  TestPrinter& operator=(const TestPrinter&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string socket() const;

  // The bytes of each connection that has ended, in order of acceptance.
  std::vector<std::string> connections() const;
  // Waits until `count` connections have ended; false when the wait ran out.
  bool waitForConnections(std::size_t count,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Connections accepted so far (also those still open).
  std::size_t accepted() const { return accepted_; }
  // Whether a connection waits in the queue, not yet accepted.
  bool connectionWaits() const;

private:
  void serve();
  std::string readAll(int fd);

  Behaviour behaviour_;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1}; // written to on destruction to end the serving thread
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> accepted_{0};
  std::vector<int> held_; // stalled and kept-open connections, closed on destruction
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::string> connections_;
  std::thread thread_;
};
