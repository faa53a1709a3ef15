// Where the link's print jobs go.
#include "print/printers.hpp"

#include "print/scheduler_probe.hpp"
#include "shell/app_log.hpp"
#include "shell/console.hpp"
#include "shell/print_and_log.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <memory>

Printers::Printers(boost::asio::io_context& io, Settings settings)
    : io_(io), settings_(std::move(settings)),
      kept_(io, settings_.network, settings_.local, settings_.kept) {}

void Printers::stopAt(JobsInHand::Clock::time_point cut_at, std::function<void()> idle) {
  kept_.inHand().stop(cut_at);
  kept_.inHand().whenIdle(std::move(idle));
}

void Printers::networkJob(const std::string& socket, std::string data, std::function<void()> done) {
  const auto arrived = kept_.now();
  const Destination destination{Destination::Kind::network, socket};
  // A printer never prints out of order: behind its kept jobs, a job is not tried on its own.
  // After the stop a try could not finish: the job waits on disk for the next start.
  if (kept_.holds(destination) || kept_.inHand().stopping()) {
    kept_.keep(destination, std::move(data), arrived);
    boost::asio::post(io_, std::move(done));
    return;
  }
  // The job's bytes live until its delivery is over, and stay kept if the printer does not
  // have it. No other job for this printer waits (it was tried), and the link reads the next
  // job only once this one is over: a kept job heads its printer's queue.
  auto job = std::make_shared<std::string>(std::move(data));
  sendToNetworkPrinter(
      io_, socket, *job, settings_.network,
      [this, destination, job, arrived, done = std::move(done)](const NetworkDelivery& delivery) {
        using Outcome = NetworkDelivery::Outcome;
        if (delivery.outcome == Outcome::unreachable || delivery.outcome == Outcome::write_failed ||
            delivery.outcome == Outcome::cut_at_stop) {
          kept_.keep(destination, std::move(*job), arrived);
        }
        done();
      },
      &kept_.inHand());
}

void Printers::localJob(const std::string& queue, std::string data, std::function<void()> done) {
  const auto arrived = kept_.now();
  const Destination destination{Destination::Kind::local, queue};
  if (kept_.holds(destination) || kept_.inHand().stopping()) {
    printLine("LINUX USB PRINT!");
    kept_.keep(destination, std::move(data), arrived);
    boost::asio::post(io_, std::move(done));
    return;
  }
  auto job = std::make_shared<std::string>(std::move(data));
  localPrint(
      io_, queue, *job, settings_.local,
      [this, queue, job, arrived, done = std::move(done)](const LocalPrintResult& result) {
        if (result.ok()) {
          app_log.add("Local print ok");
          done();
          return;
        }
        if (result.failure == LocalPrintResult::Failure::cut_at_stop) {
          // The spooler did nothing wrong: the job waits for the next start.
          kept_.keep(Destination{Destination::Kind::local, queue}, std::move(*job), arrived);
          done();
          return;
        }
        onLocalFailure(queue, job, arrived, result, done);
      },
      LocalPrintLines::shown, &kept_.inHand());
}

// The failure is reported as it always was; only an lpr that ran and failed while nothing
// answers on the scheduler's socket means the job can wait for the scheduler's return.
void Printers::onLocalFailure(const std::string& queue, const std::shared_ptr<std::string>& job,
                              std::chrono::system_clock::time_point arrived,
                              const LocalPrintResult& result, std::function<void()> done) {
  printAndLog("Error: local device communication error - [" + queue + "]", Severity::error);
  if (result.failure != LocalPrintResult::Failure::lpr_failed) {
    done();
    return;
  }
  probeScheduler(
      io_, settings_.local.scheduler_probe,
      [this, queue, job, arrived, done = std::move(done)](bool answers) {
        if (!answers) {
          kept_.keep(Destination{Destination::Kind::local, queue}, std::move(*job), arrived);
        }
        done();
      });
}
