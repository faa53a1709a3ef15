// A panel connection's steps: wait for a request, read its header and body under their time
// limits, run the handler on the handler threads, write the reply, and again while it keeps
// alive. Refused requests are answered, then the rest of them is read away for a moment.
#include "panel/http_session.hpp"

#include "panel/reply_bytes.hpp"
#include "shell/console.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <malloc.h>

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Each connection's first 16 KB of buffers are not charged to the request budget: ordinary
// requests never touch it, and 1024 connections hold 16 MB at most that way.
constexpr std::size_t kUnchargedBytes = std::size_t{16} * 1024;

// No more than this is read away after a refusal, as much as the biggest body we take.
constexpr std::size_t kDrainLimit = RequestLimits{}.body;

} // namespace

HttpSession::HttpSession(Socket socket, SessionShared& shared)
    : socket_(std::move(socket)), deadline_(socket_.get_executor()), shared_(shared) {}

HttpSession::~HttpSession() {
  leaveServer(); // the socket and the timer close and cancel themselves
}

void HttpSession::start() {
  place_ = shared_.table.add(this);
  open_ = true;
  waitForRequest(true);
}

void HttpSession::close() {
  if (!open_) {
    return;
  }
  error_code ignored;
  socket_.close(ignored);
  disarmDeadline();
  leaveServer();
}

void HttpSession::leaveServer() noexcept {
  if (!open_) {
    return;
  }
  open_ = false;
  if (waiting_place_) {
    shared_.table.markServing(*waiting_place_);
    waiting_place_.reset();
  }
  shared_.budget.resize(held_, 0);
  if (shared_.table.remove(place_)) {
    // glibc keeps freed memory between the live blocks of its heap; after a burst of
    // connections that is megabytes the agent would hold for good.
    ::malloc_trim(0);
  }
}

// Waits until the next request's first byte arrives, without holding a buffer meanwhile. A new
// connection has the header limit from its accept; a kept-alive one the idle limit. Until its
// header is whole, the connection may be closed to make room for a new one.
void HttpSession::waitForRequest(bool first) {
  setWaiting(true);
  if (reader_.hasInput()) {
    // The next request was sent along with the last one.
    armDeadline(Clock::now() + shared_.settings.header_timeout);
    advance(reader_.parse());
    return;
  }
  auto limit = first ? shared_.settings.header_timeout : shared_.settings.idle_timeout;
  armDeadline(Clock::now() + limit);
  socket_.async_wait(Socket::wait_read, [self = shared_from_this(), first](const error_code& ec) {
    self->onReadable(ec, first);
  });
}

void HttpSession::onReadable(const error_code& ec, bool first) {
  if (!open_) {
    return;
  }
  if (ec) {
    close();
    return;
  }
  if (!first) {
    armDeadline(Clock::now() + shared_.settings.header_timeout);
  }
  readSome();
}

void HttpSession::readSome() {
  std::span<char> room = reader_.prepare();
  socket_.async_read_some(asio::buffer(room.data(), room.size()),
                          [self = shared_from_this()](const error_code& ec, std::size_t received) {
                            self->onRead(ec, received);
                          });
}

void HttpSession::onRead(const error_code& ec, std::size_t received) {
  if (!open_) {
    return;
  }
  if (ec == asio::error::eof) {
    advance(reader_.endOfInput());
    return;
  }
  if (ec) {
    close(); // the client went away
    return;
  }
  reader_.commit(received);
  advance(reader_.parse());
}

void HttpSession::advance(RequestReader::Progress progress) {
  using Progress = RequestReader::Progress;
  if (progress != Progress::need_more) {
    setWaiting(false); // the header is whole, refused or gone
  }
  if (progress == Progress::ended) {
    close();
    return;
  }
  if (progress == Progress::refused) {
    refuse(reader_.refusalStatus());
    return;
  }
  // From the header on, a declared body counts in full: it is allocated at that size.
  if (!chargeHeldBytes()) {
    refuse(503);
    return;
  }
  switch (progress) {
  case Progress::need_more:
    if (reading_body_) {
      armBodyDeadline();
    }
    readSome();
    return;
  case Progress::header_done:
    reading_body_ = true;
    // Clients that ask first (curl, for big forms) wait for this before sending the body.
    if (reader_.expectsContinue()) {
      write(continueBytes(), AfterWrite::read_body);
      return;
    }
    startBody();
    return;
  case Progress::request_done:
    runHandler(reader_.take());
    return;
  default:
    return;
  }
}

void HttpSession::startBody() {
  body_started_ = Clock::now();
  armBodyDeadline();
  // Part of the body may have come with the header.
  advance(reader_.parse());
}

void HttpSession::runHandler(ReadRequest request) {
  reading_body_ = false;
  disarmDeadline(); // the handler's own waits are bounded; the client waits for it
  version_ = request.version;
  keep_alive_ = request.keep_alive;
  head_ = request.head;
  auto job = [handler = shared_.handler, executor = socket_.get_executor(),
              self = shared_from_this(), request = std::move(request.request)]() mutable {
    std::optional<HttpResponse> reply;
    try {
      reply = (*handler)(request);
    } catch (const std::exception& error) {
      // One failed request loses its connection, not the agent.
      printLine(std::string("Control panel request failed: ") + error.what(), Severity::error);
    }
    asio::post(executor, [self = std::move(self), reply = std::move(reply)]() mutable {
      self->onReply(std::move(reply));
    });
  };
  if (!shared_.pool.submit(std::move(job))) {
    close(); // no thread to be had: this connection is dropped, the next one may fare better
  }
}

void HttpSession::onReply(std::optional<HttpResponse> reply) {
  if (!open_) {
    return;
  }
  chargeHeldBytes(); // the request's body is gone with the handler's job
  if (!reply) {
    close();
    return;
  }
  write(replyBytes(*reply, version_, keep_alive_, head_),
        keep_alive_ ? AfterWrite::next_request : AfterWrite::close);
}

void HttpSession::write(std::string bytes, AfterWrite after) {
  out_ = std::move(bytes);
  armDeadline(Clock::now() + shared_.settings.reply_timeout);
  asio::async_write(socket_, asio::buffer(out_),
                    [self = shared_from_this(), after](const error_code& ec, std::size_t) {
                      self->onWritten(ec, after);
                    });
}

void HttpSession::onWritten(const error_code& ec, AfterWrite after) {
  if (!open_) {
    return;
  }
  out_ = std::string();
  if (ec) {
    close();
    return;
  }
  error_code ignored;
  switch (after) {
  case AfterWrite::next_request:
    waitForRequest(false);
    return;
  case AfterWrite::close:
    socket_.shutdown(Socket::shutdown_send, ignored);
    close();
    return;
  case AfterWrite::drain:
    socket_.shutdown(Socket::shutdown_send, ignored);
    armDeadline(Clock::now() + shared_.settings.drain_timeout);
    drainSome();
    return;
  case AfterWrite::read_body:
    startBody();
    return;
  }
}

// A request we cannot take: say why, then let the client see the close before the unread rest
// of its request turns our close into a reset.
void HttpSession::refuse(int status) {
  setWaiting(false); // its answer is on its way
  reading_body_ = false;
  reader_.discardInput();
  chargeHeldBytes();
  write(refusalBytes(status), AfterWrite::drain);
}

void HttpSession::drainSome() {
  std::span<char> room = reader_.prepare();
  socket_.async_read_some(asio::buffer(room.data(), room.size()),
                          [self = shared_from_this()](const error_code& ec, std::size_t received) {
                            self->onDrained(ec, received);
                          });
}

void HttpSession::onDrained(const error_code& ec, std::size_t received) {
  if (!open_) {
    return;
  }
  reader_.discardInput();
  drained_ += received;
  if (ec || drained_ >= kDrainLimit) {
    close();
    return;
  }
  drainSome();
}

void HttpSession::armDeadline(Clock::time_point at) {
  unsigned generation = ++deadline_generation_;
  deadline_.expires_at(at);
  deadline_.async_wait([self = shared_from_this(), generation](const error_code& ec) {
    if (!ec && generation == self->deadline_generation_) {
      self->close();
    }
  });
}

// The body's deadline: its overall limit, or sooner when it falls behind the minimum rate.
void HttpSession::armBodyDeadline() {
  const HttpServerSettings& settings = shared_.settings;
  auto paced = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
      static_cast<double>(reader_.bodyReceived()) /
      static_cast<double>(std::max<std::size_t>(settings.body_min_rate, 1))));
  armDeadline(std::min(body_started_ + settings.body_timeout,
                       body_started_ + settings.body_rate_grace + paced));
}

void HttpSession::disarmDeadline() {
  ++deadline_generation_;
  deadline_.cancel();
}

void HttpSession::setWaiting(bool waiting) {
  if (waiting && !waiting_place_) {
    waiting_place_ = shared_.table.markWaiting(this);
  } else if (!waiting && waiting_place_) {
    shared_.table.markServing(*waiting_place_);
    waiting_place_.reset();
  }
}

// False when what this connection now holds would pass the server's request budget.
bool HttpSession::chargeHeldBytes() {
  std::size_t held = reader_.heldBytes();
  return shared_.budget.resize(held_, held > kUnchargedBytes ? held - kUnchargedBytes : 0);
}
