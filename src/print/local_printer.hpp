// Local print queues: a job goes to the spooler through lpr on its standard input, on the link's
// io_context.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace boost::asio {
class io_context;
}
class JobsInHand;

struct LocalPrintResult {
  // Which step failed. Only an lpr that ran and ended with a failure may mean that the
  // scheduler is down.
  // cut_at_stop: the agent's stop came and lpr had not finished by its deadline; it was killed.
  enum class Failure {
    none,
    no_lpr,
    no_pipe,
    lpr_not_started,
    lpr_too_slow,
    lpr_failed,
    cut_at_stop
  };
  Failure failure = Failure::none;
  std::string error; // empty on success
  bool ok() const { return error.empty(); }
};

// A job's first attempt prints its lines; a retry of a kept job says nothing of its own.
enum class LocalPrintLines { shown, hidden };

struct LocalPrinterLimits {
  std::chrono::milliseconds lpr_run{60'000}; // then lpr is killed and the job fails
  // After lpr failed, how long the scheduler's socket may take to accept before it counts as
  // down: it accepts at once when it runs.
  std::chrono::milliseconds scheduler_probe{2'000};
};

// Hands `data` to /usr/bin/lpr -l -P `printer`. Prints its own lines; the caller reports the
// failure further. `done` runs on `io` once lpr has ended and its input is closed, never inside
// this call; `data` must stay valid until then. With `in_hand`, the job is a job in hand: at the
// agent's stop lpr may go on until the stop's deadline, and is then killed (cut_at_stop).
void localPrint(boost::asio::io_context& io, const std::string& printer, std::string_view data,
                const LocalPrinterLimits& limits, std::function<void(LocalPrintResult)> done,
                LocalPrintLines lines = LocalPrintLines::shown, JobsInHand* in_hand = nullptr);
