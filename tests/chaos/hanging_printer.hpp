// A printer address on loopback whose connection attempts hang until the agent's connect limit:
// a listener that never accepts, with its accept queue filled by the soak's own connections, so
// that the kernel drops further SYNs. It stands for a printer behind a router that is off.
#pragma once

#include <string>
#include <vector>

class HangingPrinter {
public:
  HangingPrinter();
  ~HangingPrinter();
  HangingPrinter(const HangingPrinter&) = delete;
  HangingPrinter& operator=(const HangingPrinter&) = delete;

  bool ok() const { return port_ != 0; }
  std::string socket() const { return "127.0.0.1:" + std::to_string(port_); }

private:
  int listen_fd_ = -1;
  std::vector<int> fillers_; // the connections that fill the accept queue
  unsigned port_ = 0;
};
