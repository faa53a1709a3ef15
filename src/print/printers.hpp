// Where the link's print jobs go: network printers and local queues, on the link's io_context.
// Network jobs whose printer cannot be reached are kept and retried (kept_jobs.hpp).
#pragma once

#include "print/kept_jobs.hpp"
#include "print/local_printer.hpp"
#include "print/network_printer.hpp"

#include <functional>
#include <string>

class Printers {
public:
  struct Settings {
    NetworkPrinterLimits network;
    LocalPrinterLimits local;
    KeptJobs::Settings kept;
  };

  explicit Printers(boost::asio::io_context& io, Settings settings = {});

  boost::asio::io_context& io() const { return io_; }

  // Keeps jobs for unreachable printers in `folder` from now on, and takes up those already
  // there.
  void keepJobsIn(const std::string& folder) { kept_.useSpool(folder); }

  // A network job: tried at once and reported, unless jobs already wait for its printer, in
  // which case it goes behind them. `done` runs once the link may read on.
  void networkJob(const std::string& socket, std::string data, std::function<void()> done);
  // A local job through lpr; `done` gets its outcome.
  void localJob(const std::string& queue, std::string data,
                std::function<void(LocalPrintResult)> done);

private:
  boost::asio::io_context& io_;
  Settings settings_;
  KeptJobs kept_;
};
