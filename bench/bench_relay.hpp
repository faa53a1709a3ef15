// The benchmark's print relay: listens on 127.0.0.1 (plain or TLS), answers one WebSocket
// upgrade with the subprotocol "qorl", takes the client's authentication message, confirms it
// and then sends print jobs as fast as the link takes them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// One accepted relay connection, after the upgrade and the authentication exchange.
class RelayLink {
public:
  ~RelayLink();
  RelayLink(const RelayLink&) = delete;
  RelayLink& operator=(const RelayLink&) = delete;

  const std::string& authMessage() const { return auth_; }
  // Writes bytes that already form one or more frames; blocks until the kernel has them.
  bool sendRaw(std::string_view bytes);
  // Sends a close with 1000 and waits (bounded) for the client to end the connection.
  void closeNormally();

private:
  friend class BenchRelay;
  RelayLink(int fd, void* ssl) : fd_(fd), ssl_(ssl) {}
  long readSome(char* into, std::size_t size);

  int fd_;
  void* ssl_; // SSL*, null on plain TCP
  std::string auth_;
};

class BenchRelay {
public:
  // Plain TCP without files; TLS with a PEM certificate chain and its key.
  explicit BenchRelay(const std::string& cert_file = {}, const std::string& key_file = {});
  ~BenchRelay();
  BenchRelay(const BenchRelay&) = delete;
  BenchRelay& operator=(const BenchRelay&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  const std::string& error() const { return error_; }

  struct Accepted {
    std::unique_ptr<RelayLink> link; // null on failure
    std::string error;
  };
  // Accepts the next client, runs the upgrade and confirms its authentication message.
  Accepted accept(std::chrono::milliseconds limit);

private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  void* ssl_ctx_ = nullptr; // SSL_CTX*, null for plain TCP
  std::string error_;
};

// A server-to-client frame (unmasked, FIN set) holding `payload` as one text message.
std::string textFrame(std::string_view payload);
// The size (header and payload) of the unmasked frame that `bytes` start with, or 0 while its
// header is not all there.
std::size_t frameSize(std::string_view bytes);
// A network print job as the relay sends it: status 1, the printer's socket and the Base64 bytes.
std::string printJobMessage(const std::string& socket, std::string_view bytes);
