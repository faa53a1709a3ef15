// A raw TCP printer on loopback for the chaos soak that can be switched off and on: off, it
// refuses connections; every connection it accepted is read to its end first, so that no job the
// agent handed over whole is thrown away by the switch.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class ChaosPrinter {
public:
  // `on_job` gets the printer's index and the bytes of each connection that carried any.
  ChaosPrinter(int index, std::function<void(int, std::string)> on_job);
  ~ChaosPrinter();
  ChaosPrinter(const ChaosPrinter&) = delete;
  ChaosPrinter& operator=(const ChaosPrinter&) = delete;

  bool ok() const { return port_ != 0; }
  std::string socket() const { return "127.0.0.1:" + std::to_string(port_); }

  // Both return once the printer is off (or on again); false when that failed.
  bool switchOff();
  bool switchOn();

private:
  enum class Power { on, switching_off, off };

  void serve();
  void readConnection(int fd);
  void turnOff(int listen_fd);
  void wake();

  int index_;
  std::function<void(int, std::string)> on_job_;
  std::uint16_t port_ = 0;
  int wake_fds_[2] = {-1, -1};
  std::mutex mu_;
  std::condition_variable changed_;
  Power power_ = Power::on;
  int listen_fd_ = -1;
  bool ending_ = false;
  std::thread thread_;
};
