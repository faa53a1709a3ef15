// The HTTP server on loopback: keep-alive, HEAD, the raised limits and their 413/431 answers,
// Expect: 100-continue, and connections served side by side.
#include "http_test_client.hpp"
#include "panel/http_server.hpp"
#include "support/output_capture.hpp"

#include <future>
#include <gtest/gtest.h>
#include <new>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

class HttpServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    server = std::make_unique<HttpServer>([this](const HttpRequest& request) {
      // The 20 s cap lets the handler return even when a test ends without calling
      // unblock.set_value().
      if (request.path() == "/block") {
        // Held until the test has had another request answered.
        release.wait_for(20s);
      }
      if (request.path() == "/throw") {
        throw std::runtime_error("handler broke");
      }
      if (request.path() == "/oom") {
        throw std::bad_alloc();
      }
      HttpResponse reply;
      reply.setHeader("Content-Type", "text/plain; charset=utf-8");
      reply.setHeader("X-Method", request.method);
      // Target and body length share one string, so a POST of "abc" to /p is answered with "/p|3".
      reply.body = request.target + "|" + std::to_string(request.body.size());
      return reply;
    });
    // Port "0" asks the system for a free port, so localPort() is read only after listen() has
    // returned an empty string, which means success.
    ASSERT_EQ(server->listen("127.0.0.1", "0"), "");
    port = server->localPort();
    serving = std::thread([this] { server->run(); });
  }
  void TearDown() override {
    // stop() has to come before join(), which waits for run() to return.
    server->stop();
    serving.join();
  }

  // unblock must be declared before release, whose initialiser takes its future. As that future is
  // shared, several handler calls can wait on it and one set_value() frees them all.
  std::promise<void> unblock;
  std::shared_future<void> release = unblock.get_future().share();
  std::unique_ptr<HttpServer> server;
  std::thread serving;
  unsigned short port = 0;
};

TEST_F(HttpServerTest, KeepsTheConnectionAliveAndPassesTheRawTarget) {
  TestHttpConnection connection(port);
  // Both requests leave in one write, so the server must keep the bytes of the second while it
  // answers the first. The double slash and the dots show that the target reaches the handler
  // without being normalised.
  ASSERT_TRUE(connection.send("GET //log/./x/../?q=1 HTTP/1.1\r\nHost: a\r\n\r\n"
                              "POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"));
  auto first = connection.read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "//log/./x/../?q=1|0");
  EXPECT_TRUE(first->keep_alive);
  auto second = connection.read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "/p|3");
  EXPECT_EQ(second->header("x-method"), "POST");

  ASSERT_TRUE(connection.send("GET /last HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  auto last = connection.read();
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->keep_alive);
  EXPECT_TRUE(connection.closedByServer());
}

TEST_F(HttpServerTest, HeadGetsTheHeadersAndLengthWithoutTheBody) {
  TestHttpConnection connection(port);
  // The GET follows directly behind the HEAD. If the six body bytes were sent after all, the
  // client's parser would meet them where the next status line belongs.
  ASSERT_TRUE(connection.send("HEAD /abc HTTP/1.1\r\nHost: a\r\n\r\nGET /next HTTP/1.1\r\n"
                              "Host: a\r\n\r\n"));
  auto head = connection.read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("content-length"), "6"); // "/abc|0"
  EXPECT_EQ(head->header("content-type"), "text/plain; charset=utf-8");
  auto next = connection.read(); // nothing of a body came in between
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "/next|0");
}

TEST_F(HttpServerTest, LargeRequestsWithinTheLimitsAreServed) {
  // These sizes lie well below the ones refused in the next test: 12 KiB of header against 1100
  // KiB, and a 2 MiB body against one byte over 10 MiB.
  std::string big_header = "X-Big: " + std::string(12 * 1024, 'h') + "\r\n";
  auto reply = httpRequest(port, "GET", "/h", big_header);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);

  auto form = httpRequest(port, "POST", "/f", "", std::string(2 * 1024 * 1024, 'b'));
  ASSERT_TRUE(form);
  EXPECT_EQ(form->body, "/f|" + std::to_string(2 * 1024 * 1024));
}

TEST_F(HttpServerTest, RequestsBeyondTheLimitsAreAnsweredNotDropped) {
  std::string huge_header = "X-Big: " + std::string(1100 * 1024, 'h') + "\r\n";
  auto headers = httpRequest(port, "GET", "/h", huge_header);
  ASSERT_TRUE(headers);
  EXPECT_EQ(headers->status, 431);

  TestHttpConnection connection(port);
  // 10485761 is 10 * 1024 * 1024 + 1. No body byte is sent, so the 413 has to come from the
  // announced length alone.
  ASSERT_TRUE(connection.send("POST /f HTTP/1.1\r\nHost: a\r\nContent-Length: 10485761\r\n\r\n"));
  auto body = connection.read();
  ASSERT_TRUE(body);
  EXPECT_EQ(body->status, 413);
  EXPECT_TRUE(connection.closedByServer());

  auto garbage = TestHttpConnection(port);
  ASSERT_TRUE(garbage.send("NOT HTTP AT ALL\r\n\r\n"));
  auto bad = garbage.read();
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

TEST_F(HttpServerTest, AnswersExpectContinueBeforeTheBody) {
  TestHttpConnection connection(port);
  // The body is held back until the interim reply is in. The parser takes the 100 as a complete
  // message without a body, so the second read() gets the final reply.
  ASSERT_TRUE(connection.send("POST /c HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
                              "Content-Length: 4\r\n\r\n"));
  auto go_on = connection.read();
  ASSERT_TRUE(go_on);
  EXPECT_EQ(go_on->status, 100);
  ASSERT_TRUE(connection.send("body"));
  auto reply = connection.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "/c|4");
}

TEST_F(HttpServerTest, AHandlerThatWaitsDoesNotHoldUpOtherConnections) {
  // std::launch::async matters: a deferred call would not start before blocked.get(), and no
  // handler would be waiting when the other request goes out.
  auto blocked =
      std::async(std::launch::async, [this] { return httpRequest(port, "GET", "/block"); });
  // Answered while the first request is still held in its handler.
  auto other = httpRequest(port, "GET", "/other");
  // When this fails, the destructor of blocked still waits for the first request, which ends at
  // the latest when the handler's 20 s or the client's own limit run out.
  ASSERT_TRUE(other);
  EXPECT_EQ(other->body, "/other|0");
  unblock.set_value();
  auto first = blocked.get();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "/block|0");
}

// A handler that throws (a bug, or memory running out) costs its connection, said once; the
// server and its other connections go on.
TEST_F(HttpServerTest, AHandlerThatThrowsLosesItsConnectionNotTheServer) {
  for (const std::string path : {"/throw", "/oom"}) {
    SCOPED_TRACE(path);
    OutputCapture output;
    TestHttpConnection connection(port);
    ASSERT_TRUE(connection.send("GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    // An empty result means that the connection ended before a reply was complete, not that an
    // error status came back.
    EXPECT_FALSE(connection.read());
    EXPECT_TRUE(connection.closedByServer());
    const auto reply = httpRequest(port, "GET", "/after");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "/after|0");
    // The whole list is compared, so a second report of the same failure would fail the test too.
    // The text for bad_alloc is taken from what(), because it depends on the standard library.
    EXPECT_EQ(
        output.finish().printed,
        (std::vector<std::string>{std::string("Control panel request failed: ") +
                                  (path == "/throw" ? "handler broke" : std::bad_alloc().what())}));
  }
}

TEST(HttpServerListen, ATakenPortIsAnErrorNamingTheAddressAndCause) {
  HttpServer first([](const HttpRequest&) { return HttpResponse{}; });
  ASSERT_EQ(first.listen("127.0.0.1", "0"), "");
  std::string port = std::to_string(first.localPort());
  HttpServer second([](const HttpRequest&) { return HttpResponse{}; });
  // The first server never calls run(): listen() alone is enough to hold the port.
  EXPECT_EQ(second.listen("127.0.0.1", port),
            "listen tcp 127.0.0.1:" + port + ": bind: Address already in use");
  EXPECT_NE(second.listen("192.0.2.1", "0").find("listen tcp 192.0.2.1:0: bind: "),
            std::string::npos);
}

TEST(HttpServerListen, AnEmptyHostListensOnEveryInterface) {
  HttpServer server([](const HttpRequest&) { return HttpResponse{}; });
  ASSERT_EQ(server.listen("", "0"), "");
  std::thread serving([&] { server.run(); });
  // The reply is checked after stop() and join(), because an ASSERT that returned earlier would
  // destroy a joinable std::thread and terminate the program.
  auto reply = httpRequest(server.localPort(), "GET", "/");
  server.stop();
  serving.join();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

// The agent may drop its server while a browser still holds a keep-alive connection: that
// connection's thread must be able to close its socket after the server is gone.
TEST(HttpServerLifetime, AConnectionLeftOpenEndsSafelyAfterTheServerIsDestroyed) {
  // The handler captures a copy of this pointer, so the reference count tells whether a copy of
  // the handler is still alive.
  auto handler_in_use = std::make_shared<int>(0);
  auto server = std::make_unique<HttpServer>([handler_in_use](const HttpRequest&) {
    HttpResponse reply;
    reply.body = "ok";
    return reply;
  });
  ASSERT_EQ(server->listen("127.0.0.1", "0"), "");
  std::thread serving([&] { server->run(); });
  auto connection = std::make_unique<TestHttpConnection>(server->localPort());
  ASSERT_TRUE(connection->send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(connection->read()); // its thread now waits for a next request

  server->stop();
  // The serving thread reaches the server through a reference to the local pointer, so run() must
  // have returned before reset().
  serving.join();
  server.reset();
  connection.reset(); // wakes the thread, which ends and closes its socket

  // The handler is released when the connection's thread ends.
  std::weak_ptr<int> watch = handler_in_use;
  // With the test's own reference gone, watch expires once the last copy of the handler is
  // destroyed. The loop allows 1000 waits of 10 ms, about 10 s.
  handler_in_use.reset();
  for (int i = 0; i < 1000 && !watch.expired(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(watch.expired());
}

} // namespace
