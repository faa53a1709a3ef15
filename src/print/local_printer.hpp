// Local print queues: a job goes to the spooler through lpr on its standard input.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

struct LocalPrintResult {
  std::string error; // empty on success
  bool ok() const { return error.empty(); }
};

struct LocalPrinterLimits {
  std::chrono::milliseconds lpr_run{60'000}; // then lpr is killed and the job fails
};

// Hands `data` to /usr/bin/lpr -l -P `printer`. Prints its own lines; the caller reports the
// failure further.
LocalPrintResult localPrint(const std::string& printer, std::string_view data,
                            const LocalPrinterLimits& limits = {});
