// The hostile relay: a relay at the socket level that serves one connection at a time, either as
// a sound relay (pongs, jobs for a sound printer, closes) or in one of the hostile kinds, which
// write as fast as the agent takes bytes and never read. Changing the behaviour ends the
// connection under way: a hostile one with a reset, a sound one with close 1001.
//
// Its own buffers: an upgrade request of at most 16 KB, and at most 1 MB read ahead of the
// agent's frames in a sound session (past it the connection is dropped); a hostile kind never
// reads, and writes from one prepared chunk of at most 64 KB.
#pragma once

#include "chaos/hostile_kind.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>

class HostileRelay {
public:
  struct Options {
    std::string sound_printer;   // host:port of the printer that the sound relay's jobs go to
    std::string hanging_printer; // host:port whose connect hangs (hanging_printer.hpp)
    std::uint64_t seed = 1;
  };
  explicit HostileRelay(Options options);
  ~HostileRelay();
  HostileRelay(const HostileRelay&) = delete;
  HostileRelay& operator=(const HostileRelay&) = delete;

  bool ok() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }

  // What connections meet from now on: a hostile kind, or nothing for a sound relay.
  void behave(std::optional<HostileKind> kind);
  // Waits until the agent is authenticated on a sound session; false past the limit.
  bool waitForSoundSession(std::chrono::milliseconds limit) const;
  // Writes one job with `payload` for the sound printer on the sound session; false when none
  // is live.
  bool sendSoundJob(std::string_view payload);
  // Hostile connections served so far.
  std::size_t hostileSessions() const;

private:
  void serve();
  void runConnection(int fd);
  bool openSession(int fd, std::string& inbound);
  void runSound(int fd, std::string& inbound, std::uint64_t generation);
  void runHostile(int fd, HostileKind kind, std::uint64_t generation);
  bool stillCurrent(std::uint64_t generation) const;
  bool writeAll(int fd, std::string_view bytes, std::optional<std::uint64_t> generation,
                std::chrono::steady_clock::time_point deadline);
  bool writeFor(int fd, std::string_view bytes, std::uint64_t generation);
  void writeFlood(int fd, std::string_view chunk, std::uint64_t generation);

  Options options_;
  std::mt19937_64 random_; // the serving thread's
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> ending_{false};

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::optional<HostileKind> kind_;
  std::uint64_t generation_ = 1; // changed by every behave()
  bool sound_live_ = false;
  std::deque<std::string> sound_jobs_; // messages for the sound session's thread to write
  std::size_t hostile_sessions_ = 0;
  std::thread thread_;
};
