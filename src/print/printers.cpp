// Where the link's print jobs go.
#include "print/printers.hpp"

#include <memory>

Printers::Printers(boost::asio::io_context& io, Settings settings)
    : io_(io), settings_(settings) {}

void Printers::networkJob(const std::string& socket, std::string data,
                          std::function<void()> done) {
  // The job's bytes live until its delivery is over.
  auto job = std::make_shared<const std::string>(std::move(data));
  sendToNetworkPrinter(io_, socket, *job, settings_.network,
                       [job, done = std::move(done)](const NetworkDelivery&) { done(); });
}

void Printers::localJob(const std::string& queue, std::string data,
                        std::function<void(LocalPrintResult)> done) {
  auto job = std::make_shared<const std::string>(std::move(data));
  localPrint(io_, queue, *job, settings_.local,
             [job, done = std::move(done)](LocalPrintResult result) { done(std::move(result)); });
}
