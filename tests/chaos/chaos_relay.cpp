// One acceptor thread and one thread per session. A session thread alone reads and writes its
// connection, so "written before the relay saw the agent's close" is simply the order of its
// own steps: it looks at what arrived right before each job it writes.
#include "chaos/chaos_relay.hpp"

#include "support/test_relay.hpp"

#include <algorithm>

namespace {

// Bounds how long the acceptor blocks in one accept: a new mode, a request to drop held
// connections or the destructor's `ending_` is noticed only between two accepts, so up to half a
// second late.
constexpr auto kAcceptWait = std::chrono::milliseconds(500);
constexpr auto kAuthLimit = std::chrono::seconds(5);
// The agent's close wait is 5 s; the relay gives each closing step a little more.
constexpr auto kCloseLimit = std::chrono::seconds(6);
// Connections left unanswered outlive the agent's 30 s open limit, then go.
constexpr auto kSilentHold = std::chrono::seconds(40);
constexpr auto kInjectLimit = std::chrono::seconds(5);
constexpr std::string_view kAuthConfirmed = R"({"Head":{"session_id":1,"status":1},"Body":{}})";

// Reads the code as the first two bytes, high byte first: 0x03 0xE9 gives 3 * 256 + 233 = 1001.
// The casts matter where char is signed, since 0xE9 would otherwise turn negative. A payload too
// short for a code gives 1005, WebSocket's value for "no code received", which must not itself be
// sent in a close frame.
int closeCodeOf(const std::string& payload) {
  if (payload.size() < 2) {
    return 1005;
  }
  return (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
}

} // namespace

std::string relayFaultText(RelayFault fault) {
  switch (fault) {
  case RelayFault::close_1001:
    return "close 1001";
  case RelayFault::close_1012:
    return "close 1012";
  case RelayFault::drop:
    return "dropped connection";
  case RelayFault::reset:
    return "reset connection";
  }
  return "?";
}

// Held through a shared pointer that the session's thread captures, so the link lives until that
// thread is through with it. The acceptor sets both fields before the thread starts.
struct ChaosRelay::Session {
  std::uint64_t id = 0;
  std::unique_ptr<RelaySession> link;
};

// When the listener fails, `port_` stays 0, which is what ok() tests, and no thread is started.
ChaosRelay::ChaosRelay(ChaosLedger& ledger, Options options)
    : ledger_(ledger), options_(std::move(options)) {
  listener_ = std::make_unique<TestRelay>();
  if (!listener_->listening()) {
    return;
  }
  // Kept for the relay's whole life: after a refusing phase the acceptor listens on this same port
  // again, the one the agent was told.
  port_ = listener_->port();
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The order matters: the acceptor changes `session_threads_` without a lock, so it must be joined
// before the vector is walked here. Session threads see `ending_` at their next turn, though one
// inside a fault or a close finishes that first.
ChaosRelay::~ChaosRelay() {
  ending_ = true;
  if (acceptor_.joinable()) {
    acceptor_.join();
  }
  for (SessionThread& session : session_threads_) {
    session.thread.join();
  }
}

void ChaosRelay::setMode(RelayMode mode) {
  std::lock_guard lock(mu_);
  mode_ = mode;
}

// The held connections are a local of acceptLoop(), so this only raises a flag that the acceptor
// takes and clears on its next pass.
void ChaosRelay::dropHeldConnections() {
  drop_held_ = true;
}

// Takes effect when the next interval is drawn; the one already running still runs out.
// endSession() clears it together with the live session.
void ChaosRelay::burst() {
  std::lock_guard lock(mu_);
  burst_ = true;
}

void ChaosRelay::stopJobs() {
  std::lock_guard lock(mu_);
  jobs_stopped_ = true;
}

// Good for one ending: the next session that ends by the agent's close frame, a vanished
// connection or a failed write uses the label and sets it back to "agent closed". Injected faults
// leave it alone.
void ChaosRelay::expectAgentClose(const std::string& label) {
  std::lock_guard lock(mu_);
  agent_close_label_ = label;
}

std::uint64_t ChaosRelay::liveSession() const {
  std::lock_guard lock(mu_);
  return live_;
}

// Ids start at 1 and grow, and 0 means no live session, so passing 0 accepts whichever session is
// live.
std::optional<std::uint64_t>
ChaosRelay::waitForLiveSessionAfter(std::uint64_t after, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  if (!changed_.wait_for(lock, limit, [&] { return live_ > after; })) {
    return std::nullopt;
  }
  return live_;
}

// Hands the fault to the live session's own thread, which takes it by clearing `pending_fault_`.
// True therefore means that the fault was taken, not that it has run its course; waitUntilGone()
// tells when the session is no longer live.
bool ChaosRelay::inject(RelayFault fault) {
  std::unique_lock lock(mu_);
  if (live_ == 0) {
    return false;
  }
  pending_fault_ = fault;
  pending_for_ = live_;
  if (changed_.wait_for(lock, kInjectLimit, [&] { return !pending_fault_; })) {
    return true;
  }
  // Withdrawn on timeout, so that the session cannot still run a fault whose caller was told it
  // failed.
  pending_fault_.reset();
  return false;
}

bool ChaosRelay::waitUntilGone(std::uint64_t id, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // Also true when a newer session has taken over as the live one.
  return changed_.wait_for(lock, limit, [&] { return live_ != id; });
}

int ChaosRelay::lastAgentCloseCode() const {
  std::lock_guard lock(mu_);
  return last_agent_close_code_;
}

std::size_t ChaosRelay::overlappingSessions() const {
  std::lock_guard lock(mu_);
  return overlapping_;
}

void ChaosRelay::acceptLoop() {
  std::vector<std::pair<std::unique_ptr<RelaySession>, std::chrono::steady_clock::time_point>> held;
  while (!ending_) {
    const auto now = std::chrono::steady_clock::now();
    if (drop_held_.exchange(false)) {
      held.clear();
    }
    std::erase_if(held, [&](const auto& entry) { return now - entry.second > kSilentHold; });
    // Joins only threads that have set `done` as their last step; joining one still serving would
    // block the acceptor for as long as its session lasts.
    std::erase_if(session_threads_, [](SessionThread& session) {
      if (!*session.done) {
        return false;
      }
      session.thread.join();
      return true;
    });
    RelayMode mode = RelayMode::serving;
    {
      std::lock_guard lock(mu_);
      mode = mode_;
    }
    if (mode == RelayMode::refusing) {
      // Without a listener the port is closed, so connection attempts are refused rather than left
      // waiting.
      listener_.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (!listener_) {
      TestRelay::Options same_port;
      same_port.port = port_;
      listener_ = std::make_unique<TestRelay>(same_port);
      if (!listener_->listening()) {
        listener_.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
    }
    HandshakeReply reply;
    reply.silent = mode == RelayMode::silent;
    listener_->setReply(reply);
    std::unique_ptr<RelaySession> link = listener_->accept(kAcceptWait);
    if (!link) {
      continue;
    }
    if (!link->upgraded()) {
      // A silent relay must keep the connection object, or the agent would see a close instead of
      // no answer. In other modes a failed upgrade is let go at the end of this pass.
      if (mode == RelayMode::silent) {
        held.emplace_back(std::move(link), std::chrono::steady_clock::now());
      }
      continue;
    }
    auto session = std::make_shared<Session>();
    session->link = std::move(link);
    {
      std::lock_guard lock(mu_);
      session->id = next_session_id_++;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    session_threads_.push_back({std::thread([this, session, done] {
                                  runSession(session);
                                  *done = true;
                                }),
                                done});
  }
}

void ChaosRelay::endSession(Session& session, const std::string& how) {
  {
    std::lock_guard lock(mu_);
    // A newer session may have become live meanwhile; its `live_` and burst must survive the end
    // of an older one.
    if (live_ == session.id) {
      live_ = 0;
      burst_ = false;
    }
  }
  changed_.notify_all();
  ledger_.sessionEnded(session.id, how);
}

std::chrono::microseconds ChaosRelay::nextInterval(std::mt19937_64& random) const {
  bool burst = false;
  {
    std::lock_guard lock(mu_);
    burst = burst_;
  }
  // Uniform between 0 and twice the mean, so the mean holds on average: the default 20000 µs gives
  // 0 to 40 ms, a burst 0 to 2 ms.
  const auto mean = burst ? std::chrono::microseconds(1000) : options_.mean_job_interval;
  return std::chrono::microseconds(
      std::uniform_int_distribution<std::int64_t>(0, 2 * mean.count())(random));
}

// False when the write failed and the session is over.
bool ChaosRelay::writeJob(Session& session, std::mt19937_64& random) {
  {
    std::lock_guard lock(mu_);
    // A session that a newer one has replaced stays open but gets no more jobs. That is no
    // failure, hence true.
    if (jobs_stopped_ || live_ != session.id) {
      return true;
    }
  }
  const std::optional<ChaosJobId> job = ledger_.nextJob(random, session.id);
  if (!job) {
    return true;
  }
  const std::size_t filler = std::uniform_int_distribution<std::size_t>(16, 3000)(random);
  const std::string payload = chaosJobPayload(*job, filler);
  const std::string message =
      job->printer == options_.local_printer
          ? chaosLocalJobMessage(options_.local_queue, payload)
          : chaosJobMessage(options_.printer_sockets[static_cast<std::size_t>(job->printer)],
                            payload);
  // The ledger gave out the job before the write, so a failed write has to be reported back to it
  // before the session is ended.
  if (!session.link->sendText(message)) {
    ledger_.unsent(*job);
    writeFailed(session);
    return false;
  }
  return true;
}

// A write that failed may have left part of a frame behind: nothing written after it would be
// read as the relay meant it, so the session ends here instead of blaming the agent for what
// such a stream does.
void ChaosRelay::writeFailed(Session& session) {
  std::string label;
  {
    std::lock_guard lock(mu_);
    label = agent_close_label_ + " (relay write failed)";
    agent_close_label_ = "agent closed";
  }
  endSession(session, label);
  session.link->drop();
}

// False once the session is over.
bool ChaosRelay::handleFrame(Session& session, int opcode, const std::string& payload) {
  if (opcode == kOpPing) {
    if (!session.link->sendFrame(kOpPong, payload)) {
      writeFailed(session);
      return false;
    }
    return true;
  }
  if (opcode != kOpClose) {
    return true;
  }
  std::string label;
  {
    std::lock_guard lock(mu_);
    last_agent_close_code_ = closeCodeOf(payload);
    label = agent_close_label_;
    agent_close_label_ = "agent closed";
  }
  // Ended before the close is answered: waiters on `live_` go on at once instead of sitting
  // through the closing wait of up to 6 s.
  endSession(session, label);
  // An empty close is answered with an empty one, because the 1005 that closeCodeOf() gives for it
  // may not go on the wire.
  if (payload.size() >= 2) {
    session.link->sendClose(closeCodeOf(payload));
  } else {
    session.link->sendEmptyClose();
  }
  session.link->waitForDisconnect(kCloseLimit);
  return false;
}

void ChaosRelay::runFault(Session& session, RelayFault fault) {
  RelaySession& link = *session.link;
  if (fault == RelayFault::reset) {
    // A reset may throw away what the agent has not read yet: a ping answered shows that every
    // job written before it reached the agent, so that each one still counts.
    link.sendPing("sync");
    const auto deadline = std::chrono::steady_clock::now() + kCloseLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::optional<ClientFrame> frame = link.readFrame(std::chrono::milliseconds(100));
      if (frame && frame->opcode == kOpPong && frame->payload == "sync") {
        break;
      }
      // The agent closed first: the session ends as its close, with its label, and the reset is
      // not carried out.
      if (frame && frame->opcode == kOpClose) {
        handleFrame(session, frame->opcode, frame->payload);
        return;
      }
    }
  }
  endSession(session, relayFaultText(fault));
  switch (fault) {
  case RelayFault::close_1001:
  case RelayFault::close_1012: {
    link.sendClose(fault == RelayFault::close_1001 ? 1001 : 1012);
    const auto deadline = std::chrono::steady_clock::now() + kCloseLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::optional<ClientFrame> frame = link.readFrame(std::chrono::milliseconds(100));
      if (frame && frame->opcode == kOpClose) {
        break;
      }
      // readFrame() gives nothing both on a timeout and on a lost connection; the zero-length wait
      // tells them apart, so a vanished agent does not cost the full limit.
      if (!frame && link.waitForDisconnect(std::chrono::milliseconds(0))) {
        break;
      }
    }
    link.finish();
    link.waitForDisconnect(kCloseLimit);
    break;
  }
  case RelayFault::drop:
    link.finish();
    link.waitForDisconnect(kCloseLimit);
    break;
  case RelayFault::reset:
    link.resetOnClose();
    break;
  }
}

void ChaosRelay::runSession(const std::shared_ptr<Session>& session) {
  RelaySession& link = *session->link;
  // The first frame only has to be text; its content is not checked. Until `live_` is set below,
  // the session gets no jobs and no faults.
  const std::optional<ClientFrame> auth = link.readFrame(kAuthLimit);
  if (!auth || auth->opcode != kOpText) {
    ledger_.sessionEnded(session->id, "no authentication");
    return;
  }
  if (!link.sendText(kAuthConfirmed)) {
    ledger_.sessionEnded(session->id, "relay write failed");
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (live_ != 0) {
      ++overlapping_;
    }
    live_ = session->id;
  }
  changed_.notify_all();

  // Each session gets its own sequence, repeatable from the seed: seed 1 and session 2 give
  // 1000005.
  std::mt19937_64 random(options_.seed * 1000003 + session->id);
  auto next_job = std::chrono::steady_clock::now() + nextInterval(random);
  while (true) {
    if (ending_) {
      endSession(*session, "soak end");
      return;
    }
    std::optional<RelayFault> fault;
    {
      std::lock_guard lock(mu_);
      if (pending_fault_ && pending_for_ == session->id) {
        fault = pending_fault_;
        pending_fault_.reset();
      }
    }
    if (fault) {
      changed_.notify_all();
      runFault(*session, *fault);
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    // Never longer than 5 ms, so that `ending_` and a pending fault are noticed soon. With the
    // next job 12 ms away it waits 5; when the job is due or less than 1 ms away, it only polls.
    const auto wait =
        std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(next_job - now),
                   std::chrono::milliseconds(0), std::chrono::milliseconds(5));
    const std::optional<ClientFrame> frame = link.readFrame(wait);
    if (frame) {
      if (!handleFrame(*session, frame->opcode, frame->payload)) {
        return;
      }
      // Starts over instead of writing, so that waiting frames, a close among them, are handled
      // before another job goes out.
      continue;
    }
    if (link.waitForDisconnect(std::chrono::milliseconds(0))) {
      std::string label;
      {
        std::lock_guard lock(mu_);
        label = agent_close_label_ + " (no close frame)";
        agent_close_label_ = "agent closed";
      }
      endSession(*session, label);
      return;
    }
    if (std::chrono::steady_clock::now() >= next_job) {
      if (!writeJob(*session, random)) {
        return;
      }
      // Counted from after the write, so a slow write delays later jobs instead of making them
      // bunch up.
      next_job = std::chrono::steady_clock::now() + nextInterval(random);
    }
  }
}
