// Is the print scheduler there? Asked after lpr failed, to tell a scheduler that is down (stopped,
// crashed, restarting for a package upgrade), whose jobs are worth keeping, from a job it refused.
// lpr's own words are translated, so they are not read.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace boost::asio {
class io_context;
}

// Where the print clients reach the scheduler: CUPS_SERVER when set (a socket path, or a host
// with an optional port, 631 by default), else Debian's /run/cups/cups.sock.
std::string schedulerAddress();

// Connects to the scheduler's socket, on `io`: `done(true)` when something accepts, false when
// nothing does or the connect takes longer than `limit`. `done` runs on `io`, never inside this
// call.
void probeScheduler(boost::asio::io_context& io, std::chrono::milliseconds limit,
                    std::function<void(bool answers)> done);
