// A minimal HTTP/1.1 client for the panel's tests: raw request bytes out, parsed replies in,
// over one loopback connection that may carry several requests. Every wait has a limit, and a
// server that neither answers nor closes within it fails the test.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct TestReply {
  int status = 0;
  std::map<std::string, std::string> headers; // names lower-cased
  std::string body;
  bool keep_alive = false;
  std::string header(const std::string& lower_name) const {
    auto found = headers.find(lower_name);
    return found == headers.end() ? std::string() : found->second;
  }
};

class TestHttpConnection {
public:
  // Long enough for a loaded machine, short of the test program's own time limit.
  static constexpr std::chrono::milliseconds kReplyLimit{20'000};

  // Connects to `address` (a loopback address) on `port`.
  explicit TestHttpConnection(unsigned short port, const std::string& address = "127.0.0.1");
  ~TestHttpConnection();
  bool connected() const;
  bool send(std::string_view raw);
  // The next reply; nothing when the connection ended first. A reply that has not come within
  // kReplyLimit while the connection stays open fails the test. `head` skips the body.
  std::optional<TestReply> read(bool head = false);
  // True when the server closed the connection (end of stream or reset) within `limit`, without
  // sending anything first.
  bool closedByServer(std::chrono::milliseconds limit = kReplyLimit);

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One GET (or other method) on a fresh connection, with Host "127.0.0.1".
std::optional<TestReply> httpRequest(unsigned short port, std::string_view method,
                                     std::string_view target, std::string_view extra_headers = "",
                                     std::string_view body = "");
