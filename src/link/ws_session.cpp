// The open WebSocket connection to the relay: the relay's bytes are read ahead into the frame
// decoder, messages go to the reader one at a time, our frames wait in one write queue, and the
// close exchange has its time limit. No thread of its own: every step is a handler on the loop.
#include "link/ws_session.hpp"

#include "link/ws_frame.hpp"
#include "link/ws_transport.hpp"

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <openssl/rand.h>
#include <optional>
#include <random>
#include <ranges>
#include <vector>

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// How much one socket read asks for: a whole message of the relay's largest in one go.
constexpr std::size_t kReadChunk = std::size_t{64} * 1024;

// What a message read ahead costs beyond its bytes: the string in the queue (32 bytes) and the
// allocator's header and rounding of its bytes (up to 32). Counted with each message, so that
// empty messages fill the read-ahead too and TCP pushes back on a relay that sends them.
constexpr std::size_t kQueuedMessageOverhead = 64;

// "60 s", or "300 ms" for limits that tests shorten.
std::string describeLimit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) {
    return std::to_string(limit.count() / 1000) + " s";
  }
  return std::to_string(limit.count()) + " ms";
}

std::array<std::uint8_t, 4> freshMask() {
  std::array<std::uint8_t, 4> mask{};
  if (RAND_bytes(mask.data(), static_cast<int>(mask.size())) != 1) {
    // The mask only keeps proxies from being confused; a weak one is no security risk.
    std::random_device device;
    for (auto& byte : mask) {
      byte = static_cast<std::uint8_t>(device());
    }
  }
  return mask;
}

} // namespace

struct WsSession::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, std::shared_ptr<WsTransport> transport_in,
       const WsSettings& settings_in, std::string subprotocol_in, std::string_view early_bytes)
      : transport(std::move(transport_in)), settings(settings_in),
        subprotocol(std::move(subprotocol_in)), decoder(settings_in.max_message_bytes),
        close_timer(io), stall_timer(io) {
    // Bytes that came with the upgrade answer already belong to the WebSocket stream.
    decoder.feed(early_bytes);
  }

  enum class State {
    open,
    closing, // our close is out; waiting for the relay's, still reading its messages
    dying,   // our last frame (an echo, 1002 or 1009) is being written; then the drop
    dead,
  };

  struct Outgoing {
    std::string bytes;                     // the frame; for a pong not yet begun, only its payload
    std::function<void(std::string)> done; // called with an error text, empty when written
    bool pong = false;
    std::size_t written = 0; // of `bytes`, once its write has begun
  };

  // The relay's bytes are read ahead while the link is busy printing, so that its pings are
  // answered; no more than this waits unread, so a relay cannot fill our memory. The queue of
  // messages read ahead stops taking more at this bound too, and what is behind them stays in
  // the decoder's buffer (or the socket) until the reader comes back.
  std::size_t readAheadLimit() const { return settings.max_message_bytes + std::size_t{16} * 1024; }

  std::size_t waitingBytes() const { return decoder.held() + queued_bytes; }

  bool wantsInput() const {
    return (state == State::open || state == State::closing) &&
           (read_handler || waitingBytes() < readAheadLimit());
  }

  // Called after every step that may change what we want from the socket. `inside_read` says
  // whether the caller is read() itself, whose handler must not run inside the call.
  void pump(bool inside_read) {
    processEvents(!inside_read);
    deliverRead(inside_read);
    startRead();
  }

  // Runs the reader's handler; a read asked for inside it is never served inside it.
  void handToReader(std::function<void(ReadResult)>& handler, ReadResult result) {
    const bool outer = !in_reader;
    in_reader = true;
    try {
      handler(std::move(result));
    } catch (...) {
      in_reader = !outer;
      throw;
    }
    in_reader = !outer;
  }

  // Reads the relay's next bytes, unless enough of them wait already.
  void startRead() {
    if (socket_reading || !wantsInput()) {
      return;
    }
    socket_reading = true;
    char* space = decoder.prepare(kReadChunk);
    transport->asyncReadSome(asio::buffer(space, kReadChunk),
                             [self = shared_from_this()](const error_code& ec, std::size_t size) {
                               self->onRead(ec, size);
                             });
  }

  void onRead(const error_code& ec, std::size_t size) {
    socket_reading = false;
    if (state == State::dead) {
      return;
    }
    if (ec) {
      connectionBroke(ec);
      return;
    }
    decoder.commit(size);
    // Straight from the socket to the reader: no hand-off in between.
    pump(false);
  }

  // With `direct`, a message that a reader waits for goes to it where it lies in the decoder's
  // buffer: a print job is not copied on its way. Otherwise it waits in `messages`, as long as
  // they hold less than the read-ahead limit.
  void processEvents(bool direct) {
    while ((state == State::open || state == State::closing) && queued_bytes < readAheadLimit()) {
      std::optional<WsEvent> event = decoder.next();
      if (!event) {
        return;
      }
      switch (event->kind) {
      case WsEvent::Kind::message:
        // Also once our close is out: the relay may have written jobs before our close reached
        // it, and those are printed like any other.
        if (direct && read_handler && messages.empty()) {
          ReadResult result;
          result.ok = true;
          result.message = event->message;
          auto handler = std::move(read_handler);
          read_handler = nullptr;
          reader_busy = true;
          handToReader(handler, std::move(result));
          // The handler may have read on already; the decoder is where it left it.
          direct = false;
          break;
        }
        queued_bytes += event->message.size() + kQueuedMessageOverhead;
        messages.emplace_back(event->message);
        break;
      case WsEvent::Kind::ping:
        if (state == State::open) {
          queuePong(event->payload);
        }
        break;
      case WsEvent::Kind::close:
        relayClosed(event->close_code, event->payload);
        return;
      case WsEvent::Kind::fail:
        protocolFailure(static_cast<std::uint16_t>(event->close_code), event->payload);
        return;
      }
    }
  }

  // Hands the waiting reader its message, or the connection's end once every message that came
  // before it has been read; later (posted) when `later` is set.
  void deliverRead(bool later) {
    if (!read_handler) {
      return;
    }
    std::string message;
    ReadResult result;
    if (!messages.empty()) {
      message = std::move(messages.front());
      messages.pop_front();
      queued_bytes -= message.size() + kQueuedMessageOverhead;
      result.ok = true;
      reader_busy = true;
    } else if (state == State::dead) {
      result = final_result;
    } else {
      return;
    }
    auto handler = std::move(read_handler);
    read_handler = nullptr;
    if (!later) {
      result.message = message;
      handToReader(handler, std::move(result));
      return;
    }
    asio::post(close_timer.get_executor(),
               [self = shared_from_this(), handler = std::move(handler), result = std::move(result),
                message = std::move(message)]() mutable {
                 result.message = message;
                 self->handToReader(handler, std::move(result));
               });
  }

  void relayClosed(int code, const std::string& reason) {
    final_result = ReadResult{};
    final_result.close_code = code;
    final_result.error = "the relay closed the connection with " + std::to_string(code) +
                         (reason.empty() ? std::string() : " (" + reason + ")");
    if (state == State::closing) {
      drop(); // the answer to our close: the exchange is complete
      return;
    }
    // Echo the relay's close as it came, an empty one with an empty one, then drop the TCP.
    queueFrame(WsOpcode::close, code == kCloseNoStatus ? std::string() : closePayload(code, reason),
               nullptr);
    dieAfterWrites();
  }

  void protocolFailure(std::uint16_t code, const std::string& reason) {
    final_result = ReadResult{};
    final_result.error = reason;
    if (state == State::closing) {
      drop(); // our close is already out; nothing more to say
      return;
    }
    queueFrame(WsOpcode::close, closePayload(code, reason), nullptr);
    dieAfterWrites();
  }

  void connectionBroke(const error_code& ec) {
    if (state == State::dying) {
      drop(); // the result is already decided
      return;
    }
    final_result = ReadResult{};
    if (state == State::closing) {
      final_result.error = "the connection ended before the relay answered the close";
    } else {
      final_result.connection_lost = true;
      final_result.error = "connection lost: " + ec.message();
    }
    drop();
  }

  void dieAfterWrites() {
    state = State::dying;
    if (!writing && outgoing.empty()) {
      drop();
      return;
    }
    // A relay that stopped reading with our send buffer full would hold the last frame, and
    // whoever waits for the end, for ever.
    armCloseTimer();
  }

  void queueFrame(WsOpcode opcode, std::string_view payload,
                  std::function<void(std::string)> done) {
    outgoing.push_back({encodeClientFrame(opcode, payload, freshMask()), std::move(done)});
    startWrite();
  }

  // At most one pong waits: a newer ping replaces the payload of a pong whose write has not
  // begun (an endpoint may answer only the most recent ping), so a relay that pings and stops
  // reading cannot grow the queue behind a write that makes no progress.
  void queuePong(std::string_view payload) {
    if (pong_waiting) {
      for (Outgoing& frame : std::views::reverse(outgoing)) {
        if (frame.pong) {
          frame.bytes.assign(payload); // framed when its write begins
          return;
        }
      }
    }
    outgoing.push_back({std::string(payload), nullptr, true});
    pong_waiting = true;
    startWrite();
  }

  // Writes the oldest frame of the queue, one frame at a time, in as many writes as the socket
  // takes: each one that moves bytes is progress.
  void startWrite() {
    if (writing || outgoing.empty() || state == State::dead) {
      return;
    }
    writing = true;
    if (Outgoing& front = outgoing.front(); front.pong && pong_waiting) {
      pong_waiting = false; // begun: a newer ping gets a pong of its own
      front.bytes = encodeClientFrame(WsOpcode::pong, front.bytes, freshMask());
    }
    last_write_progress = std::chrono::steady_clock::now();
    watchWriteProgress();
    writeSome();
  }

  void writeSome() {
    const Outgoing& front = outgoing.front();
    transport->asyncWriteSome(
        asio::buffer(front.bytes.data() + front.written, front.bytes.size() - front.written),
        [self = shared_from_this()](const error_code& ec, std::size_t size) {
          self->onWritten(ec, size);
        });
  }

  void onWritten(const error_code& ec, std::size_t size) {
    if (state != State::dead && !ec) {
      last_write_progress = std::chrono::steady_clock::now();
      Outgoing& front = outgoing.front();
      front.written += size;
      if (front.written < front.bytes.size()) {
        writeSome();
        return;
      }
    }
    writing = false;
    Outgoing written = std::move(outgoing.front());
    outgoing.pop_front();
    if (state == State::dead) {
      if (written.done) {
        written.done("connection closed");
      }
      return;
    }
    if (ec) {
      if (written.done) {
        written.done("write failed: " + ec.message());
      }
      connectionBroke(ec);
      return;
    }
    if (written.done) {
      written.done({});
    }
    if (outgoing.empty() && state == State::dying) {
      drop();
      return;
    }
    startWrite();
  }

  // One timer watches every write: it looks at the time of the last progress when it expires,
  // so that a write that moves costs a clock reading, not a timer.
  void watchWriteProgress() {
    if (stall_timer_armed) {
      return;
    }
    stall_timer_armed = true;
    stall_timer.expires_at(last_write_progress + settings.write_stall_limit);
    stall_timer.async_wait(
        [self = shared_from_this()](const error_code& ec) { self->onStallTimer(ec); });
  }

  void onStallTimer(const error_code& ec) {
    stall_timer_armed = false;
    if (ec || !writing || state == State::dead) {
      return; // the next write watches again
    }
    if (std::chrono::steady_clock::now() < last_write_progress + settings.write_stall_limit) {
      watchWriteProgress();
      return;
    }
    if (state != State::open) {
      return; // the close wait, shorter, bounds a close
    }
    final_result = ReadResult{};
    final_result.connection_lost = true;
    final_result.error =
        "connection lost: no write progress for " + describeLimit(settings.write_stall_limit);
    drop();
  }

  // Drops the TCP connection; those who wait for the close are answered once the reader has
  // handled what came before the end.
  void drop() {
    state = State::dead;
    transport->drop();
    if (stall_timer_armed) {
      stall_timer.cancel();
    }
    // The owner learns of the end before the reader gets it, and even while the reader is busy.
    if (end_handler) {
      asio::post(close_timer.get_executor(),
                 [handler = std::move(end_handler), result = final_result] { handler(result); });
      end_handler = nullptr;
    }
    deliverRead(true); // drop() may come from a call of ours, even a destructor
    // The write in flight, if any, completes with an error and reports itself.
    for (std::size_t k = writing ? 1 : 0; k < outgoing.size(); ++k) {
      if (outgoing[k].done) {
        outgoing[k].done("connection closed");
      }
    }
    outgoing.erase(outgoing.begin() + (writing ? 1 : 0), outgoing.end());
    pong_waiting = false;
    endCloseIfDone();
  }

  // A close is over once the connection is down and the reader has come back for more: a job
  // the relay wrote before it saw our close is printed (or kept) before a stop or an interrupt
  // goes on. The close timer bounds that wait too.
  void endCloseIfDone() {
    if (state != State::dead || reader_busy) {
      return;
    }
    endClose();
  }

  void endClose() {
    if (close_timer_armed) {
      close_timer_armed = false;
      close_timer.cancel();
    }
    auto waiters = std::move(close_waiters);
    close_waiters.clear();
    for (auto& waiter : waiters) {
      waiter();
    }
  }

  void armCloseTimer() {
    if (close_timer_armed) {
      return;
    }
    close_timer_armed = true;
    // An expiry that was already on its way when an earlier wait ended must not end this one.
    const unsigned arming = ++close_timer_arming;
    close_timer.expires_after(settings.close_wait);
    close_timer.async_wait([self = shared_from_this(), arming](const error_code& ec) {
      self->onCloseTimer(ec, arming);
    });
  }

  // `here`: a message that waits goes to the reader inside this call (see readHere()).
  void beginRead(std::function<void(ReadResult)> handler, bool here) {
    if (read_handler) {
      ReadResult busy;
      busy.error = "another read is already waiting";
      asio::post(close_timer.get_executor(),
                 [self = shared_from_this(), handler = std::move(handler), busy]() mutable {
                   self->handToReader(handler, busy);
                 });
      return;
    }
    read_handler = std::move(handler);
    reader_busy = false; // done with the message before
    // Never inside read(): a reader that reads again from its handler does not recurse. The
    // end of the connection always comes later: the reader may let the session go on it.
    if (here && !in_reader && (state == State::open || state == State::closing)) {
      const auto self = shared_from_this(); // the reader may let the session go
      pump(false);
    } else {
      pump(true);
    }
    endCloseIfDone();
  }

  void beginWrite(std::string_view message, std::function<void(std::string)> handler) {
    if (state != State::open) {
      if (handler) {
        asio::post(close_timer.get_executor(),
                   [handler = std::move(handler)] { handler("the connection is closed"); });
      }
      return;
    }
    queueFrame(WsOpcode::text, message, std::move(handler));
  }

  void beginClose(std::uint16_t code, std::string_view reason, std::function<void()> done) {
    if (state == State::dead && !reader_busy) {
      if (done) {
        asio::post(close_timer.get_executor(), std::move(done));
      }
      return;
    }
    if (done) {
      close_waiters.push_back(std::move(done));
    }
    if (state != State::open) {
      // A close is under way, or the connection is down and the reader still busy with what
      // came before: this one waits for that, within its own limit.
      armCloseTimer();
      return;
    }
    state = State::closing;
    queueFrame(WsOpcode::close, closePayload(code, reason), nullptr);
    armCloseTimer();
    pump(true);
  }

  void onCloseTimer(const error_code& ec, unsigned arming) {
    if (ec || !close_timer_armed || arming != close_timer_arming) {
      return;
    }
    close_timer_armed = false;
    if (state == State::closing) {
      final_result = ReadResult{};
      final_result.error = "the relay did not answer the close in time";
    }
    if (state != State::dead) {
      drop(); // dying: the echo or our 1002/1009 could not be written in time
    }
    endClose(); // a job still being handled goes on; the wait for it is over
  }

  void watchEnd(std::function<void(const ReadResult&)> handler) {
    if (state == State::dead) {
      asio::post(close_timer.get_executor(),
                 [handler = std::move(handler), result = final_result] { handler(result); });
      return;
    }
    end_handler = std::move(handler);
  }

  void beginDrop(std::string error) {
    if (state == State::dead) {
      return;
    }
    final_result = ReadResult{};
    final_result.connection_lost = true;
    final_result.error = std::move(error);
    drop();
  }

  std::size_t heldBytes() const {
    std::size_t held = decoder.held();
    for (const std::string& message : messages) {
      held += message.size() + kQueuedMessageOverhead;
    }
    for (const Outgoing& frame : outgoing) {
      held += frame.bytes.size();
    }
    return held;
  }

  // Once the session is released nobody reads: the connection goes.
  void release() {
    end_handler = nullptr; // nobody listens either
    reader_busy = false;
    if (state == State::dead) {
      endCloseIfDone();
      return;
    }
    final_result = ReadResult{};
    final_result.error = "connection released";
    drop();
  }

  std::shared_ptr<WsTransport> transport;
  WsSettings settings;
  std::string subprotocol;

  WsFrameDecoder decoder;
  bool socket_reading = false;
  bool writing = false;
  State state = State::open;
  std::deque<std::string> messages; // read ahead, not yet handed to the reader
  std::size_t queued_bytes = 0;     // of `messages`, each with its overhead
  std::deque<Outgoing> outgoing;
  bool pong_waiting = false; // a pong in `outgoing` whose write has not begun
  std::function<void(ReadResult)> read_handler;
  std::function<void(const ReadResult&)> end_handler;
  bool reader_busy = false; // the reader has a message and has not asked for the next
  bool in_reader = false;   // the reader's handler runs
  std::vector<std::function<void()>> close_waiters;
  asio::steady_timer close_timer; // bounds the close exchange and the wait for the reader
  bool close_timer_armed = false;
  unsigned close_timer_arming = 0;
  asio::steady_timer stall_timer; // drops a connection whose writes make no progress
  bool stall_timer_armed = false;
  std::chrono::steady_clock::time_point last_write_progress;
  ReadResult final_result; // what every read gets once the connection is over
};

WsSession::WsSession(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsSession::~WsSession() {
  impl_->release();
}

void WsSession::read(std::function<void(ReadResult)> handler) {
  impl_->beginRead(std::move(handler), false);
}

void WsSession::readHere(std::function<void(ReadResult)> handler) {
  impl_->beginRead(std::move(handler), true);
}

void WsSession::writeText(std::string_view message, std::function<void(std::string)> handler) {
  impl_->beginWrite(message, std::move(handler));
}

void WsSession::close(std::uint16_t code, std::string_view reason, std::function<void()> handler) {
  impl_->beginClose(code, reason, std::move(handler));
}

void WsSession::onEnd(std::function<void(const ReadResult&)> handler) {
  impl_->watchEnd(std::move(handler));
}

void WsSession::drop(std::string error) {
  impl_->beginDrop(std::move(error));
}

std::size_t WsSession::heldBytes() const {
  return impl_->heldBytes();
}

std::string WsSession::subprotocol() const {
  return impl_->subprotocol;
}

void startWsSession(asio::io_context& io, std::shared_ptr<WsTransport> transport,
                    const WsSettings& settings, std::string subprotocol,
                    std::string_view early_bytes,
                    const std::function<void(std::shared_ptr<WsSession>)>& hand_over) {
  auto impl = std::make_shared<WsSession::Impl>(io, std::move(transport), settings,
                                                std::move(subprotocol), early_bytes);
  hand_over(std::make_shared<WsSession>(impl));
  asio::post(io, [impl] { impl->pump(true); });
}
