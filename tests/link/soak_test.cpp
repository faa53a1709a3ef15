// The soak: 100 000 network jobs through the real WSClient, dispatch and network delivery on
// one link, each checked byte for byte at a printer. Disabled in the normal run; `make soak`
// runs it under AddressSanitizer, whose leak check at exit covers everything the jobs left.
#include "link/relay_protocol.hpp"
#include "link/ws_client.hpp"
#include "shell/console.hpp"
#include "support/relay_config.hpp"
#include "support/test_relay.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr int kJobs = 100'000;
constexpr int kPrinters = 4; // spread over several ports, so closed connections never crowd one

std::string jobMessage(const std::string& socket, std::string_view data) {
  return R"({"Head":{"status":1},"Body":{"socket":")" + socket + R"(","payload":")" +
         encodeBase64ForTest(data) + R"("}})";
}

// The largest job whose message still fits the relay's message limit.
std::size_t largestJob(const std::string& socket) {
  const std::size_t overhead = jobMessage(socket, "").size();
  return (kMaxMessageBytes - overhead) / 4 * 3;
}

std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Job `n`: mostly small, every 97th as large as a message allows; bytes from a seeded stream.
std::string jobData(int n, std::size_t largest) {
  std::uint64_t state = static_cast<std::uint64_t>(n) + 1;
  const std::size_t size = n % 97 == 0 ? largest : 1 + splitmix(state) % 3000;
  std::string data(size, '\0');
  for (std::size_t k = 0; k < size; k += 8) {
    const std::uint64_t word = splitmix(state);
    for (std::size_t b = 0; b < 8 && k + b < size; ++b) {
      data[k + b] = static_cast<char>(word >> (8 * b));
    }
  }
  return data;
}

// A printer that checks each connection against the job it should carry (jobs come round-robin,
// so printer p gets p, p + kPrinters, ...) and keeps only counts, not the bytes.
class CheckingPrinter {
public:
  CheckingPrinter(int index, std::size_t largest) : next_(index), largest_(largest) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CheckingPrinter() {
    done_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
    ::close(listen_fd_);
  }
  CheckingPrinter(const CheckingPrinter&) = delete;
  CheckingPrinter& operator=(const CheckingPrinter&) = delete;

  std::string socket() const { return "127.0.0.1:" + std::to_string(port_); }
  int good() const { return good_; }
  int bad() const { return bad_; }
  std::string firstBad() const {
    std::lock_guard lock(mu_);
    return first_bad_;
  }

private:
  void serve() {
    std::string received;
    while (!done_) {
      pollfd waiting{listen_fd_, POLLIN, 0};
      if (::poll(&waiting, 1, 100) <= 0) {
        continue;
      }
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        continue;
      }
      received.clear();
      char chunk[65536];
      for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) {
        received.append(chunk, static_cast<std::size_t>(got));
      }
      ::close(fd);
      if (received == jobData(next_, largest_)) {
        ++good_;
      } else {
        std::lock_guard lock(mu_);
        if (bad_++ == 0) {
          first_bad_ = "job " + std::to_string(next_) + ": " + std::to_string(received.size()) +
                       " bytes arrived";
        }
      }
      next_ += kPrinters;
    }
  }

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  int next_;
  std::size_t largest_;
  std::atomic<int> good_ = 0;
  std::atomic<int> bad_ = 0;
  mutable std::mutex mu_;
  std::string first_bad_;
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

TEST(LinkSoak, DISABLED_HundredThousandNetworkJobsArriveWhole) {
  std::signal(SIGPIPE, SIG_IGN);
  const auto started = std::chrono::steady_clock::now();
  TestRelay relay;
  ASSERT_TRUE(relay.listening());
  // Every printer's socket has the same length, so one largest size serves them all.
  const std::size_t largest = largestJob("127.0.0.1:65535");
  std::vector<std::unique_ptr<CheckingPrinter>> printers;
  for (int p = 0; p < kPrinters; ++p) {
    printers.push_back(std::make_unique<CheckingPrinter>(p, largest));
  }

  const Config conf = relayConfig("127.0.0.1", relay.port(), false);
  LiveConfig live(conf);
  WSClient::Options options;
  std::atomic<int> reconnect_waits = 0;
  options.reconnect_wait = [&](std::chrono::milliseconds delay) {
    ++reconnect_waits;
    return delay;
  };
  WSClient client(conf, options);

  // Standard output carries one line per job; keep it out of the test's own report.
  testing::internal::CaptureStdout();
  client.start(live);
  auto session = relay.accept();
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->readFrame()); // the authentication message
  std::uint64_t bytes = 0;
  int sent = 0;
  for (; sent < kJobs; ++sent) {
    const std::string data = jobData(sent, largest);
    bytes += data.size();
    if (!session->sendText(jobMessage(printers[sent % kPrinters]->socket(), data))) {
      break;
    }
  }
  auto arrived = [&] {
    int total = 0;
    for (const auto& printer : printers) {
      total += printer->good() + printer->bad();
    }
    return total;
  };
  for (int k = 0; k < 1200 && arrived() < sent; ++k) {
    std::this_thread::sleep_for(100ms);
  }
  session->sendClose(1000);
  if (sent < kJobs) {
    client.stop();
  }
  EXPECT_TRUE(client.waitForLoopEnd(30s));
  const std::string printed = testing::internal::GetCapturedStdout();

  EXPECT_EQ(sent, kJobs) << "the relay could not send every job";
  EXPECT_EQ(reconnect_waits, 0) << "the link broke during the soak";
  for (const auto& printer : printers) {
    EXPECT_EQ(printer->good(), kJobs / kPrinters) << printer->socket();
    EXPECT_EQ(printer->bad(), 0) << printer->firstBad();
  }
  // Exactly one line per job, and nothing else between connecting and the relay's close.
  std::string expected =
      "Connnecting... (watch out for sockets that are already in use!)\n -> Connected to server\n";
  for (int n = 0; n < kJobs; ++n) {
    expected += "Sending data to " + printers[n % kPrinters]->socket() + "\n";
  }
  expected += "Connection closed. Status: StatusNormalClosure\n";
  if (printed != expected) {
    const auto differ =
        std::mismatch(printed.begin(), printed.end(), expected.begin(), expected.end());
    const std::size_t at = static_cast<std::size_t>(differ.first - printed.begin());
    const std::size_t from = at < 200 ? 0 : at - 200;
    ADD_FAILURE() << "unexpected console output from byte " << at << ":\n"
                  << printed.substr(from, 600);
  }

  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
  printLine("soak: " + std::to_string(arrived()) + " jobs, " + std::to_string(bytes) +
            " bytes of print data, " + std::to_string(seconds.count()) + " s");
}

} // namespace
