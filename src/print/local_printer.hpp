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

struct LocalPrintResult {
  std::string error; // empty on success
  bool ok() const { return error.empty(); }
};

struct LocalPrinterLimits {
  std::chrono::milliseconds lpr_run{60'000}; // then lpr is killed and the job fails
};

// Hands `data` to /usr/bin/lpr -l -P `printer`. Prints its own lines; the caller reports the
// failure further. `done` runs on `io` once lpr has ended and its input is closed, never inside
// this call; `data` must stay valid until then.
void localPrint(boost::asio::io_context& io, const std::string& printer, std::string_view data,
                const LocalPrinterLimits& limits, std::function<void(LocalPrintResult)> done);
