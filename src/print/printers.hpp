// Where the link's print jobs go: network printers and local queues, on the link's io_context.
#pragma once

#include "print/local_printer.hpp"
#include "print/network_printer.hpp"

#include <functional>
#include <string>

class Printers {
public:
  struct Settings {
    NetworkPrinterLimits network;
    LocalPrinterLimits local;
  };

  explicit Printers(boost::asio::io_context& io, Settings settings = {});

  boost::asio::io_context& io() const { return io_; }

  // A network job, delivered and reported; `done` runs once the link may read on.
  void networkJob(const std::string& socket, std::string data, std::function<void()> done);
  // A local job through lpr; `done` gets its outcome.
  void localJob(const std::string& queue, std::string data,
                std::function<void(LocalPrintResult)> done);

private:
  boost::asio::io_context& io_;
  Settings settings_;
};
