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

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <pthread.h>
#include <thread>

namespace {

// systemd kills the agent 15 s after its stop signal: the job in hand gets 10 s to reach its
// printer (or its lpr to finish), and the agent ends within 12 s, its kept jobs on disk.
constexpr std::chrono::seconds kJobInHandLimit{10};
constexpr std::chrono::milliseconds kEndLimit{11'800};

// Waits for the first SIGINT, keeps or finishes the job in hand, closes a live link in order and
// ends the process. Later interrupts stay blocked and pending, so they change nothing meanwhile.
void watchInterrupt(sigset_t chan_os, WSClient& ws_server) {
  int signal_number = 0;
  sigwait(&chan_os, &signal_number);
  const auto interrupted = std::chrono::steady_clock::now();
  printLine("Exiting...");
  notifySystemd("STOPPING=1");
  // A job whose printer has not answered is kept at once, one being written or printed is cut
  // and kept at the limit; a link that is up, or whose stop is still closing it, is closed in
  // order (a stop's close is joined, not cut short); one that is dialling or waiting ends.
  ws_server.stopForExit(interrupted + kJobInHandLimit,
                        interrupted + kJobInHandLimit + std::chrono::seconds(1));
  // The jobs kept a moment ago must be on disk before the process goes; a disk that hangs holds
  // the exit for the rest of the limit only.
  ws_server.finishSpoolWrites(
      std::max(std::chrono::milliseconds(0),
               std::chrono::duration_cast<std::chrono::milliseconds>(
                   interrupted + kEndLimit - std::chrono::steady_clock::now())));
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
  // lpr is reaped through its pidfd; a SIGCHLD left ignored by whatever started us would have the
  // kernel reap it first, and every local job would wait for lpr's limit and fail.
  std::signal(SIGCHLD, SIG_DFL);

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
