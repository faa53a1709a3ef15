// The run: builds the language and the link client, starts the link and the interrupt watcher,
// then serves the control panel on the main thread until it stops.
#include "shell/run.hpp"

#include "link/ws_client.hpp"
#include "panel/control_panel.hpp"
#include "shell/console.hpp"
#include "shell/file_io.hpp"
#include "shell/locale.hpp"
#include "shell/systemd_notify.hpp"
#include "shell/systemd_status.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <pthread.h>
#include <thread>

namespace {

// Waits for the first SIGINT, closes a live link in order and ends the process. Later
// interrupts stay blocked and pending, so they change nothing while the close runs.
void watchInterrupt(sigset_t chan_os, WSClient& ws_server) {
  int signal_number = 0;
  sigwait(&chan_os, &signal_number);
  printLine("Exiting...");
  notifySystemd("STOPPING=1");
  // A link that is up, or whose end (a stop's close, the relay's close, a drop) still waits for
  // the job in hand, is closed in order (a stop's close is joined, not cut short); one that is
  // dialling or waiting has nothing to close, and the call returns at once.
  if (linkLoopRuns(ws_server.snapshot().state)) {
    ws_server.closeConnection();
  }
  // A job kept a moment ago must be on disk before the process goes; a disk that hangs holds
  // the exit for the limit only.
  ws_server.finishSpoolWrites(std::chrono::seconds(5));
  std::fflush(stdout);
  // Other threads are still running: skip static destructors rather than race them.
  std::_Exit(0);
}

} // namespace

void run(Config conf) {
  initI18n(conf.Lang);

  // Each print job allocates and frees a few buffers of up to 32 KB on the link thread. With
  // glibc's default threshold (128 KB) the link thread's heap was handed back to the kernel and
  // faulted in again job after job, and each hand-back flushed the TLB: keep a little more.
  mallopt(M_TRIM_THRESHOLD, 1 << 20);

  // A printer or lpr that goes away mid-write must fail that job, not kill the agent.
  std::signal(SIGPIPE, SIG_IGN);

  // SIGINT is blocked in every thread and taken by sigwait alone. Threads inherit the mask, so
  // it is set before the first of them (the link's) is made.
  sigset_t chan_os;
  sigemptyset(&chan_os);
  sigaddset(&chan_os, SIGINT);
  pthread_sigmask(SIG_BLOCK, &chan_os, nullptr);

  // The run's shared objects live as long as the process: other threads use them to the end.
  auto* live_conf = new LiveConfig(conf);
  WSClient::Options link_options;
  // Under systemd, `systemctl status ostrevan` shows how the link is doing. Sent from the link
  // thread in order, and never waited for: a full queue keeps the line for a later try.
  const char* notify_socket = std::getenv("NOTIFY_SOCKET");
  auto* status = new SystemdStatus(notify_socket == nullptr ? "" : notify_socket);
  link_options.on_status = [status](const std::string& line) { status->post(line); };
  auto* ws_server = new WSClient(conf, link_options);
  std::thread(watchInterrupt, chan_os, std::ref(*ws_server)).detach();

  // Jobs for printers that are off wait beside the configuration file, across restarts.
  ws_server->keepJobsIn(directoryOf(conf_file_path) + "/spool");

  // The link runs on the client's own thread; start() only sets it going.
  ws_server->start(*live_conf);

  initControlPanel(*live_conf, *ws_server);
}
