// An HTTP CONNECT proxy for tests on 127.0.0.1: opens tunnels (to names it resolves itself, so
// a relay can be called "relay.test"), or asks for credentials, refuses or hangs up as told, and
// records every request it receives.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

class TestProxy {
public:
  struct Options {
    // name (lower case) -> IPv4 or IPv6 address; other names get 502, as no DNS is asked
    std::map<std::string, std::string> hosts{};
    std::string user{}; // set: a CONNECT needs "Proxy-Authorization: Basic" for user:password
    std::string password{};
    int refuse_status = 0; // set: every CONNECT is answered with this status
    bool close_without_answer = false;
  };
  TestProxy() : TestProxy(Options{}) {}
  explicit TestProxy(Options options);
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  bool listening() const { return listen_fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  std::string url() const; // http://127.0.0.1:PORT

  // Each request's head as received (request line, headers and the empty line), oldest first.
  std::vector<std::string> requests() const;

private:
  void acceptLoop();
  void serve(int client);
  // Copies bytes both ways until either side closes.
  void splice(int client, int target);
  void track(int fd);
  void forget(int fd);

  Options options_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1}; // written once when the proxy is destroyed
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mu_; // over the fields below
  std::vector<std::string> requests_;
  std::set<int> open_fds_; // shut down on destruction, so that every connection thread ends
  std::vector<std::thread> connections_;
};
