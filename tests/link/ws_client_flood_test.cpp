// A relay that floods the link cannot make the agent hold more than a bounded number of bytes:
// for each kind of flood the connection holds less than the bound all along, the link thread
// lives on, and the link still carries the next message.
#include "link/relay_protocol.hpp"
#include "link/ws_client.hpp"
#include "support/relay_config.hpp"
#include "support/test_relay.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <csignal>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

// What a connection may hold of the relay's bytes: the read-ahead (48 KB, 64 bytes more per
// message) and one message, the decoder's buffer (the read-ahead and one 64 KB read) and our few
// frames. docs/ARCHITECTURE.md gives the parts.
constexpr std::size_t kHeldBound = std::size_t{256} * 1024;

std::string repeated(std::string_view frame, std::size_t bytes) {
  std::string chunk;
  chunk.reserve(bytes + frame.size());
  while (chunk.size() < bytes) {
    chunk += frame;
  }
  return chunk;
}

// A whole frame from the relay, unmasked.
std::string frame(int first_byte, std::string_view payload) {
  std::string bytes(1, static_cast<char>(first_byte));
  if (payload.size() < 126) {
    bytes += static_cast<char>(payload.size());
  } else {
    bytes += '\x7E';
    bytes += static_cast<char>(payload.size() >> 8);
    bytes += static_cast<char>(payload.size() & 0xFF);
  }
  return bytes + std::string(payload);
}

class LinkFloods : public testing::Test {
protected:
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
  void TearDown() override {
    if (sampler.joinable()) {
      stopSampling(); // a case that failed half-way
    }
  }

  WSClient::Options options() {
    WSClient::Options result;
    result.reconnect_wait = [](std::chrono::milliseconds) { return 0ms; };
    // The connection the link opens, for a look at what it holds.
    result.open = [this](boost::asio::io_context& io, const std::string& url,
                         const WsSettings& settings, WsOpenHandler handler) {
      link_io = &io;
      return openWsSession(io, url, kSubprotocol, settings, [this, handler](WsOpenResult opened) {
        connection = opened.connection; // released on the link thread
        handler(std::move(opened));
      });
    };
    // Counts messages; holds the one named "job" until the test lets it go.
    result.on_message = [this](std::string_view message, std::function<void()> done) {
      std::lock_guard lock(mu);
      ++handled;
      last = message;
      changed.notify_all();
      if (message == "job") {
        job_done = std::move(done);
        return;
      }
      boost::asio::post(*link_io, std::move(done));
    };
    return result;
  }

  bool waitForHandled(std::size_t count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, limit, [&] { return handled >= count; });
  }

  // The most the connection held while `sampling` was set, looked at every millisecond on the
  // link thread.
  void startSampling() {
    sampling = true;
    sampler = std::thread([this] {
      while (sampling) {
        std::promise<std::size_t> held;
        auto answer = held.get_future();
        boost::asio::post(*link_io, [this, &held] {
          const auto open = connection.lock();
          held.set_value(open ? open->heldBytes() : 0);
        });
        if (answer.wait_for(10s) != std::future_status::ready) {
          ADD_FAILURE() << "the link thread did not answer for 10 s";
          return;
        }
        most_held = std::max(most_held.load(), answer.get());
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  std::size_t stopSampling() {
    sampling = false;
    sampler.join();
    return most_held;
  }

  boost::asio::io_context* link_io = nullptr;
  std::weak_ptr<WsSession> connection; // on the link thread
  std::mutex mu;
  std::condition_variable changed;
  std::size_t handled = 0;
  std::string last;
  std::function<void()> job_done;
  std::atomic<bool> sampling{false};
  std::atomic<std::size_t> most_held{0};
  std::thread sampler;
};

TEST_F(LinkFloods, EachFloodHoldsBoundedBytesAndTheLinkGoesOn) {
  struct Case {
    const char* name;
    bool job_in_hand;  // a message is in hand while the flood comes: nobody reads
    std::string flood; // then a ping "after", which the relay reads back
    std::size_t messages;
  };
  // 31 KB in 31 parts.
  std::string fragmented = frame(0x01, std::string(1000, 'f'));
  for (int k = 0; k < 30; ++k) {
    fragmented += frame(0x00, std::string(1000, 'f'));
  }
  fragmented += frame(0x80, "end");
  const Case cases[] = {
      // The relay does not read while it pings: every ping would queue a pong.
      {"pings", false, repeated(frame(0x89, "ping"), 2 << 20), 0},
      // Empty messages add no payload to the read-ahead, only their count.
      {"empty messages while a job is in hand", true, repeated(frame(0x81, ""), 256 << 10),
       (256 << 10) / 2},
      // The parts of a message being assembled count too.
      {"fragmented messages while a job is in hand", true,
       [&] {
         std::string all;
         for (int k = 0; k < 20; ++k) {
           all += fragmented;
         }
         return all;
       }(),
       20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRelay relay;
    LiveConfig live(relayConfig("127.0.0.1", relay.port(), false));
    handled = 0;
    most_held = 0;
    WSClient client(live.snapshot(), options());
    client.start(live);
    auto session = relay.accept();
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->readFrame()); // the authentication message
    if (c.job_in_hand) {
      session->sendText("job");
      ASSERT_TRUE(waitForHandled(1));
    }

    startSampling();
    // The relay writes without reading; its writes block once the agent stops reading.
    auto flooding = std::async(std::launch::async, [&] {
      return session->sendRaw(c.flood) && session->sendPing("after");
    });
    if (c.job_in_hand) {
      EXPECT_FALSE(session->readFrame(500ms)) << "the link read past its bound";
      std::function<void()> done;
      {
        std::lock_guard lock(mu);
        done = std::move(job_done);
      }
      ASSERT_TRUE(done);
      done();
    } else {
      ASSERT_EQ(flooding.wait_for(60s), std::future_status::ready);
    }
    // Every pong the relay reads answers a later ping; the last answers "after".
    bool answered = false;
    for (int k = 0; k < 100000 && !answered; ++k) {
      const auto pong = session->readFrame(10s);
      ASSERT_TRUE(pong && pong->opcode == kOpPong);
      answered = pong->payload == "after";
    }
    EXPECT_TRUE(answered);
    EXPECT_TRUE(flooding.get());
    ASSERT_TRUE(waitForHandled((c.job_in_hand ? 1 : 0) + c.messages, 60s));
    EXPECT_LE(stopSampling(), kHeldBound);

    // The link goes on.
    session->sendText("next");
    ASSERT_TRUE(waitForHandled((c.job_in_hand ? 1 : 0) + c.messages + 1));
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(last, "next");
    }
    EXPECT_EQ(client.snapshot().status(), "connected");
    session->sendClose(1000);
    ASSERT_TRUE(client.waitForLoopEnd(10s));
  }
}

} // namespace
