// Turns the bytes a panel connection receives into requests. It does no I/O itself: the server's
// event loop decides when to read and how long to wait, and a fuzzer can feed it anything.
#pragma once

#include "panel/http_message.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

// A request as read, with what its reply has to know about it.
struct ReadRequest {
  HttpRequest request;
  unsigned version = 11; // 10 or 11, echoed in the reply
  bool keep_alive = false;
  bool head = false;
};

struct RequestLimits {
  // Bigger than Beast's defaults (8 KB, 1 MB), which drop a request without a word; past these
  // the request gets 431 or 413. Forms up to 10 MB are taken.
  std::size_t header = std::size_t{1024} * 1024;
  std::uint64_t body = std::uint64_t{10} * 1024 * 1024;
};

class RequestReader {
public:
  enum class Progress {
    need_more,    // read more bytes
    header_done,  // the header of a request with a body is complete; the body comes next
    request_done, // a whole request is ready: take() it
    refused,      // the request cannot be taken: answer refusalStatus() and close
    ended,        // the client went away, or stopped half-way through a request
  };

  explicit RequestReader(RequestLimits limits = {});
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Room for the next read from the socket, and how many bytes of it were filled.
  std::span<char> prepare();
  void commit(std::size_t received);
  // Parses what has been received so far.
  Progress parse();
  // The client closed its side of the connection.
  Progress endOfInput();

  // After header_done: the client waits for "100 Continue" before it sends the body.
  bool expectsContinue() const;
  // Body bytes of the current request received so far.
  std::uint64_t bodyReceived() const;
  // After refused: 400, 413 or 431.
  int refusalStatus() const;

  // After request_done: the request, leaving the reader ready for the next one.
  ReadRequest take();
  // True when bytes of a following request have already been received (pipelining).
  bool hasInput() const;
  // Memory this connection's request holds: the receive buffer and the body, counting a
  // declared body length in full from the header on (the body is allocated at that size).
  std::size_t heldBytes() const;
  // Forgets the current request and whatever was received; prepare() may still be used to read
  // and throw away the rest of the client's request.
  void discardInput();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
