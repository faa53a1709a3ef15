// Where the link's print jobs go.
#include "print/printers.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <memory>

Printers::Printers(boost::asio::io_context& io, Settings settings)
    : io_(io), settings_(std::move(settings)), kept_(io, settings_.network, settings_.kept) {}

void Printers::networkJob(const std::string& socket, std::string data, std::function<void()> done) {
  const auto arrived = kept_.now();
  // A printer never prints out of order: behind its kept jobs, a job is not tried on its own.
  if (kept_.holds(socket)) {
    kept_.keep(socket, std::move(data), arrived);
    boost::asio::post(io_, std::move(done));
    return;
  }
  // The job's bytes live until its delivery is over, and stay kept if the printer is away.
  auto job = std::make_shared<std::string>(std::move(data));
  sendToNetworkPrinter(
      io_, socket, *job, settings_.network,
      [this, socket, job, arrived, done = std::move(done)](const NetworkDelivery& delivery) {
        if (delivery.outcome == NetworkDelivery::Outcome::unreachable) {
          kept_.keep(socket, std::move(*job), arrived);
        }
        done();
      });
}

void Printers::localJob(const std::string& queue, std::string data,
                        std::function<void(LocalPrintResult)> done) {
  auto job = std::make_shared<const std::string>(std::move(data));
  localPrint(io_, queue, *job, settings_.local,
             [job, done = std::move(done)](LocalPrintResult result) { done(std::move(result)); });
}
