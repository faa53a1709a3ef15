// Reaching the relay through an HTTP proxy: the route the environment gives, NO_PROXY, the
// CONNECT request and the proxy's answer; then real tunnels through the test proxy to the test
// relay, over ws:// and wss://.
#include "link/http_proxy.hpp"
#include "link/ws_client.hpp"
#include "link/ws_frame.hpp"
#include "support/output_capture.hpp"
#include "support/relay_config.hpp"
#include "support/test_ca.hpp"
#include "support/test_proxy.hpp"
#include "support/test_relay.hpp"

#include <arpa/inet.h>
#include <array>
#include <csignal>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// An environment of its own for each case.
EnvironmentLookup environmentOf(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](const char* name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) {
      return std::nullopt;
    }
    return found->second;
  };
}

WsUrl relayUrl(const char* text) {
  const ParsedWsUrl parsed = parseWsUrl(text);
  EXPECT_TRUE(parsed.ok()) << text << ": " << parsed.error;
  return parsed.url;
}

// --- The route --------------------------------------------------------------------------------

TEST(HttpProxyRoute, TheEnvironmentChoosesTheProxyForEachKindOfAddress) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    const char* relay;
    Env environment;
    const char* proxy_display; // empty: direct
  };
  const char* wss = "wss://relay.example.com/ws/";
  const char* ws = "ws://relay.example.com/ws/";
  const Case cases[] = {
      {"nothing set", wss, {}, ""},
      {"wss:// takes HTTPS_PROXY", wss, {{"HTTPS_PROXY", "http://p1:3128"}}, "http://p1:3128"},
      {"wss:// takes https_proxy", wss, {{"https_proxy", "http://p2:3128"}}, "http://p2:3128"},
      {"upper case first",
       wss,
       {{"HTTPS_PROXY", "http://p1:1"}, {"https_proxy", "http://p2:2"}},
       "http://p1:1"},
      {"an empty variable counts as unset",
       wss,
       {{"HTTPS_PROXY", " "}, {"https_proxy", "http://p2:2"}},
       "http://p2:2"},
      {"wss:// ignores HTTP_PROXY", wss, {{"HTTP_PROXY", "http://p1:3128"}}, ""},
      {"ws:// takes HTTP_PROXY", ws, {{"HTTP_PROXY", "http://p1:3128"}}, "http://p1:3128"},
      {"ws:// takes http_proxy", ws, {{"http_proxy", "http://p2:3128"}}, "http://p2:3128"},
      {"ws:// ignores HTTPS_PROXY", ws, {{"HTTPS_PROXY", "http://p1:3128"}}, ""},
      {"NO_PROXY exempts", wss, {{"HTTPS_PROXY", "http://p1:1"}, {"NO_PROXY", "example.com"}}, ""},
      {"no_proxy exempts", wss, {{"HTTPS_PROXY", "http://p1:1"}, {"no_proxy", ".example.com"}}, ""},
      {"NO_PROXY for others",
       wss,
       {{"HTTPS_PROXY", "http://p1:1"}, {"NO_PROXY", "example.org,relay.example"}},
       "http://p1:1"},
      {"a relay by address",
       "wss://203.0.113.7:8443/ws/",
       {{"HTTPS_PROXY", "http://p1:1"}},
       "http://p1:1"},
      {"a malformed variable is unused where NO_PROXY exempts",
       wss,
       {{"HTTPS_PROXY", "socks5://p1:1"}, {"NO_PROXY", "*"}},
       ""},
  };
  for (const Case& c : cases) {
    const ProxyRoute route = proxyForRelay(relayUrl(c.relay), environmentOf(c.environment));
    ASSERT_TRUE(route.ok()) << c.name << ": " << route.error;
    if (*c.proxy_display == '\0') {
      EXPECT_FALSE(route.proxy) << c.name;
    } else {
      ASSERT_TRUE(route.proxy) << c.name;
      EXPECT_EQ(route.proxy->display, c.proxy_display) << c.name;
    }
  }
}

TEST(HttpProxyRoute, LoopbackRelaysAreNeverProxied) {
  const EnvironmentLookup everything =
      environmentOf({{"HTTPS_PROXY", "http://proxy:3128"}, {"HTTP_PROXY", "socks5://broken"}});
  for (const char* relay :
       {"wss://127.0.0.1:9443/ws/", "ws://127.0.0.1:9080/ws/", "wss://127.45.0.9/",
        "wss://[::1]:9443/", "wss://localhost/", "wss://LocalHost./", "wss://relay.localhost/"}) {
    const ProxyRoute route = proxyForRelay(relayUrl(relay), everything);
    EXPECT_TRUE(route.ok() && !route.proxy) << relay << ": " << route.error;
  }
  for (const char* other :
       {"wss://128.0.0.1/", "wss://[::2]/", "wss://localhost.example/", "wss://mylocalhost/"}) {
    EXPECT_FALSE(isLoopbackHost(relayUrl(other).host)) << other;
  }
}

TEST(HttpProxyRoute, AMalformedVariableFailsTheOpenNamingIt) {
  const ProxyRoute secure = proxyForRelay(relayUrl("wss://relay.example.com/ws/"),
                                          environmentOf({{"https_proxy", "socks5://p:1080"}}));
  EXPECT_EQ(secure.error, "https_proxy is not a usable proxy address: unsupported scheme "
                          "\"socks5\" (only http:// proxies are supported)");
  const ProxyRoute plain = proxyForRelay(relayUrl("ws://relay.example.com/ws/"),
                                         environmentOf({{"HTTP_PROXY", "http://user:secret@"}}));
  EXPECT_EQ(plain.error, "HTTP_PROXY is not a usable proxy address: no host");
}

TEST(HttpProxyRoute, ARelayHostThatCannotGoIntoTheRequestLineIsRefused) {
  WsUrl relay = relayUrl("wss://relay.example.com/ws/");
  relay.host = "relay.example.com\r\nX-Injected: 1";
  const ProxyRoute route =
      proxyForRelay(relay, environmentOf({{"HTTPS_PROXY", "http://proxy.example:3128"}}));
  EXPECT_EQ(route.error, "the relay's address cannot be named in a request to the proxy "
                         "http://proxy.example:3128");
}

TEST(HttpProxyRoute, TheDefaultLookupReadsTheProcessEnvironment) {
  ::setenv("OSTREVAN_PROXY_TEST_VARIABLE", "http://p:1", 1);
  EXPECT_EQ(processEnvironment("OSTREVAN_PROXY_TEST_VARIABLE"), "http://p:1");
  ::unsetenv("OSTREVAN_PROXY_TEST_VARIABLE");
  EXPECT_EQ(processEnvironment("OSTREVAN_PROXY_TEST_VARIABLE"), std::nullopt);
}

// --- The proxy address --------------------------------------------------------------------------

TEST(HttpProxyAddress, AddressesAreTakenApart) {
  struct Case {
    const char* text;
    const char* host;
    const char* port;
    const char* authorization;
    const char* display;
  };
  const Case cases[] = {
      {"http://proxy.example:3128", "proxy.example", "3128", "", "http://proxy.example:3128"},
      {"HTTP://Proxy.Example:3128/", "Proxy.Example", "3128", "", "http://Proxy.Example:3128"},
      {"proxy.example:3128", "proxy.example", "3128", "", "http://proxy.example:3128"},
      {"http://proxy.example", "proxy.example", "80", "", "http://proxy.example:80"},
      {"http://proxy.example:", "proxy.example", "80", "", "http://proxy.example:80"},
      {" http://10.0.0.1:0080\n", "10.0.0.1", "80", "", "http://10.0.0.1:80"},
      {"http://[2001:db8::1]:8080", "2001:db8::1", "8080", "", "http://[2001:db8::1]:8080"},
      {"http://[::1]", "::1", "80", "", "http://[::1]:80"},
      // Credentials are percent-decoded before they go into Basic, and never into the display.
      {"http://user:p%40ss%3Aword@proxy:3128", "proxy", "3128",
       "Basic dXNlcjpwQHNzOndvcmQ=", "http://proxy:3128"},
      {"http://user@proxy:3128", "proxy", "3128", "Basic dXNlcjo=", "http://proxy:3128"},
      {"http://us%20er:a@b@proxy:3128", "proxy", "3128", "Basic dXMgZXI6YUBi", "http://proxy:3128"},
      {"http://@proxy:3128", "proxy", "3128", "", "http://proxy:3128"},
  };
  for (const Case& c : cases) {
    const ParsedHttpProxy parsed = parseHttpProxy(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error;
    EXPECT_EQ(parsed.proxy.host, c.host) << c.text;
    EXPECT_EQ(parsed.proxy.port, c.port) << c.text;
    EXPECT_EQ(parsed.proxy.authorization, c.authorization) << c.text;
    EXPECT_EQ(parsed.proxy.display, c.display) << c.text;
  }
}

TEST(HttpProxyAddress, MalformedAddressesAreDescribedWithoutTheirCredentials) {
  struct Case {
    std::string text;
    const char* error;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"socks5://proxy:1080", "unsupported scheme \"socks5\" (only http:// proxies are supported)"},
      {"https://proxy:443", "unsupported scheme \"https\" (only http:// proxies are supported)"},
      {"user:secret@host://proxy", "unsupported scheme (only http:// proxies are supported)"},
      {"http://", "no host"},
      {"http://user:secret@", "no host"},
      {"http://user:secret@:3128", "no host"},
      {"http://proxy:99999", "the port is not a number from 1 to 65535"},
      {"http://proxy:0", "the port is not a number from 1 to 65535"},
      {"http://proxy:http", "the port is not a number from 1 to 65535"},
      {"http://user:secret", "the port is not a number from 1 to 65535"},
      {"http://::1:3128", "an IPv6 address needs square brackets"},
      {"http://[::1:3128", "a bad IPv6 address in square brackets"},
      {"http://[::1]x", "a bad IPv6 address in square brackets"},
      {"http://[proxy]:3128", "the host is neither a host name nor an IP address"},
      {"http://[10.0.0.1]:3128", "the host is neither a host name nor an IP address"},
      {"http://pro xy:3128", "the host is neither a host name nor an IP address"},
      {"http://[::1\0junk]:3128"s, "the host is neither a host name nor an IP address"},
      {"http://user:secret@proxy:3128/path",
       "a path, query or fragment after the proxy's host and port is not supported"},
      {"http://user:sec/ret@proxy:3128",
       "a path, query or fragment after the proxy's host and port is not supported"},
      {"http://user:sec#ret@proxy:3128",
       "a path, query or fragment after the proxy's host and port is not supported"},
      {"http://user:secret%zz@proxy:3128",
       "a bad percent-escape in the proxy's user name or password"},
      {"http://user:secret%4@proxy:3128",
       "a bad percent-escape in the proxy's user name or password"},
      {"http://us%3Aer:secret@proxy:3128", "the proxy's user name contains a colon"},
  };
  for (const Case& c : cases) {
    const ParsedHttpProxy parsed = parseHttpProxy(c.text);
    EXPECT_EQ(parsed.error, c.error) << c.text;
  }
}

// --- NO_PROXY -----------------------------------------------------------------------------------

TEST(HttpProxyNoProxy, EntriesMatchNamesSuffixesAddressesAndPorts) {
  struct Case {
    std::string list;
    const char* host;
    const char* port;
    bool exempt;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"*", "relay.example.com", "443", true},
      {"a.org, *", "relay.example.com", "443", true},
      {"relay.example.com", "relay.example.com", "443", true},
      {"RELAY.Example.COM", "relay.example.com", "443", true},
      {"relay.example.com", "RELAY.EXAMPLE.COM", "443", true},
      {"relay.example.com.", "relay.example.com", "443", true},
      {"relay.example.com", "relay.example.com.", "443", true},
      {"example.com", "relay.example.com", "443", true},
      {"example.com", "example.com", "443", true},
      {".example.com", "relay.example.com", "443", true},
      {".example.com", "example.com", "443", true},
      {"*.example.com", "deep.relay.example.com", "443", true},
      {"example.com", "badexample.com", "443", false},
      {"relay.example.com", "example.com", "443", false},
      {"  a.org ,\texample.com  ,", "relay.example.com", "443", true},
      {",,", "relay.example.com", "443", false},
      {"", "relay.example.com", "443", false},
      {"a.org", "relay.example.com", "443", false},
      // Ports narrow an entry.
      {"example.com:443", "relay.example.com", "443", true},
      {"example.com:8443", "relay.example.com", "443", false},
      {"example.com:x", "relay.example.com", "443", false},
      {"203.0.113.7:443", "203.0.113.7", "443", true},
      {"[2001:db8::7]:443", "2001:db8::7", "443", true},
      {"[2001:db8::7]:80", "2001:db8::7", "443", false},
      // Addresses compare as addresses, blocks by their prefix; names never match addresses.
      {"203.0.113.7", "203.0.113.7", "443", true},
      {"203.0.113.7", "203.0.113.8", "443", false},
      {"2001:db8::7", "2001:DB8:0::7", "443", true},
      {"[2001:db8::7]", "2001:db8::7", "443", true},
      {"203.0.113.0/24", "203.0.113.200", "443", true},
      {"203.0.113.0/24", "203.0.114.1", "443", false},
      {"10.0.0.0/8", "10.200.3.4", "443", true},
      {"0.0.0.0/0", "198.51.100.1", "443", true},
      {"2001:db8::/32", "2001:db8:ffff::1", "443", true},
      {"2001:db8::/32", "2001:db9::1", "443", false},
      {"10.0.0.0/33", "10.0.0.1", "443", false},
      {"relay.example.com/8", "relay.example.com", "443", false},
      {".113.7", "203.0.113.7", "443", false},
      {"203.0.113.7", "relay.example.com", "443", false},
      {"[2001:db8::7", "2001:db8::7", "443", false},
      {"[relay.example.com]", "relay.example.com", "443", false},
      {"2001:db8::7\0junk"s, "2001:db8::7", "443", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(noProxyMatches(c.list, c.host, c.port), c.exempt)
        << "\"" << c.list << "\" for " << c.host << ":" << c.port;
  }
}

// --- The CONNECT request and the proxy's answer -------------------------------------------------

TEST(HttpProxyConnect, TheRequestNamesTheRelayInItsLineAndHost) {
  const HttpProxy plain = parseHttpProxy("http://proxy.example:3128").proxy;
  EXPECT_EQ(buildConnectRequest(relayUrl("wss://relay.example.com/ws/"), plain),
            "CONNECT relay.example.com:443 HTTP/1.1\r\n"
            "Host: relay.example.com:443\r\n"
            "\r\n");
  const HttpProxy with_user = parseHttpProxy("http://shop:s3cret@proxy.example:3128").proxy;
  EXPECT_EQ(buildConnectRequest(relayUrl("ws://[2001:db8::7]:8080/ws/"), with_user),
            "CONNECT [2001:db8::7]:8080 HTTP/1.1\r\n"
            "Host: [2001:db8::7]:8080\r\n"
            "Proxy-Authorization: Basic c2hvcDpzM2NyZXQ=\r\n"
            "\r\n");
}

TEST(HttpProxyConnect, AnswersOtherThan2xxAreRefusalsNamingTheProxy) {
  struct Case {
    std::string head;
    bool tunnel;
    std::string error;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", true, ""},
      {"HTTP/1.0 200 OK\r\nProxy-Agent: test\r\n\r\n", true, ""},
      {"HTTP/1.1 204 No Content\r\n\r\n", true, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true, ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n"
       "Proxy-Authenticate: Basic realm=\"shop\"\r\nContent-Length: 12\r\n\r\n",
       false, "proxy http://p:3128 answered 407 Proxy Authentication Required"},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", false, "proxy http://p:3128 answered 403 Forbidden"},
      {"HTTP/1.1 502 \r\n\r\n", false, "proxy http://p:3128 answered 502"},
      {"HTTP/1.1 100 Continue\r\n\r\n", false, "proxy http://p:3128 answered 100 Continue"},
      {"HTTP/1.1 301 Moved\r\nLocation: http://x/\r\n\r\n", false,
       "proxy http://p:3128 answered 301 Moved"},
      {"HTTP/1.1 599 Whatever it is\r\n\r\n", false,
       "proxy http://p:3128 answered 599 Whatever it is"},
      // The reason goes to the console and the log: cut when long, printable ASCII only.
      {"HTTP/1.1 503 " + std::string(200, 'x') + "\r\n\r\n", false,
       "proxy http://p:3128 answered 503 " + std::string(128, 'x')},
      {"HTTP/1.1 503 Busy\x01\r\n\r\n", false,
       "proxy http://p:3128 sent a malformed answer: bad reason"},
      {"HTTP/1.1 503 Busy\x80\xFE now\r\n\r\n", false,
       "proxy http://p:3128 answered 503 Busy?? now"},
      {"HTTP/1.1 200 Connection", false, "proxy http://p:3128 sent an incomplete answer"},
      {"", false, "proxy http://p:3128 closed the connection without answering"},
      {"SSH-2.0-OpenSSH_9.2\r\n\r\n", false,
       "proxy http://p:3128 sent a malformed answer: bad version"},
      {"HTTP/1.1 2000 OK\r\n\r\n", false,
       "proxy http://p:3128 sent a malformed answer: bad status"},
  };
  for (const Case& c : cases) {
    const ConnectAnswer answer = checkConnectAnswer(c.head, "http://p:3128");
    EXPECT_EQ(answer.tunnel, c.tunnel) << c.head;
    EXPECT_EQ(answer.error, c.error) << c.head;
  }
}

// --- Tunnels through the test proxy -------------------------------------------------------------

// A client of the test proxy over plain sockets (and OpenSSL for wss://): what the agent's open
// does, in blocking steps with time limits.
class TunnelClient {
public:
  explicit TunnelClient(std::uint16_t proxy_port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(proxy_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~TunnelClient() {
    if (ssl_ != nullptr) {
      SSL_free(ssl_);
    }
    if (ctx_ != nullptr) {
      SSL_CTX_free(ctx_);
    }
    close(fd_);
  }
  TunnelClient(const TunnelClient&) = delete;
  TunnelClient& operator=(const TunnelClient&) = delete;

  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const long sent = ssl_ != nullptr
                            ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                            : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) {
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Everything up to and including the empty line; what came after stays buffered. Empty when
  // the peer closed or stalled first.
  std::string readHead() {
    std::size_t end = std::string::npos;
    while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
      if (buffered_.size() > kMaxProxyAnswerHead || !receiveSome()) {
        return {};
      }
    }
    std::string head = buffered_.substr(0, end + 4);
    buffered_.erase(0, end + 4);
    return head;
  }

  // TLS to the relay inside the tunnel, verified against `name` with the test authority.
  std::string startTls(const std::string& name, const std::string& ca_file) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr) != 1) {
      return "cannot load " + ca_file;
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
    SSL_set_tlsext_host_name(ssl_, name.c_str());
    SSL_set1_host(ssl_, name.c_str());
    SSL_set_fd(ssl_, fd_);
    if (!buffered_.empty() || SSL_connect(ssl_) != 1) {
      return "TLS handshake failed, verify result " + std::to_string(SSL_get_verify_result(ssl_));
    }
    return {};
  }

  // The relay's next data message.
  std::optional<std::string> readMessage() {
    WsFrameDecoder decoder(32768);
    decoder.feed(buffered_);
    buffered_.clear();
    for (;;) {
      if (std::optional<WsEvent> event = decoder.next()) {
        if (event->kind != WsEvent::Kind::message) {
          return std::nullopt;
        }
        return std::string(event->message);
      }
      if (!receiveSome()) {
        return std::nullopt;
      }
      decoder.feed(buffered_);
      buffered_.clear();
    }
  }

private:
  bool receiveSome() {
    std::array<char, 16384> chunk{};
    const long got = ssl_ != nullptr ? SSL_read(ssl_, chunk.data(), static_cast<int>(chunk.size()))
                                     : ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (got <= 0) {
      return false;
    }
    buffered_.append(chunk.data(), static_cast<std::size_t>(got));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buffered_;
};

constexpr std::array<std::uint8_t, 4> kMask = {1, 2, 3, 4};

// The real link with HTTPS_PROXY set to `proxy_url`; it stops after its first failed open.
std::unique_ptr<WSClient> linkThrough(const std::string& proxy_url) {
  WSClient::Options options;
  options.ws_settings.environment = environmentOf({{"HTTPS_PROXY", proxy_url}});
  options.ws_settings.open_timeout = 10s;
  auto made = std::make_shared<WSClient*>(nullptr);
  options.reconnect_wait = [made](std::chrono::milliseconds) {
    (*made)->stop(); // on the link thread: the loop ends instead of trying again
    return std::chrono::milliseconds(0);
  };
  options.on_message = [](std::string_view, const std::function<void()>& done) { done(); };
  auto client = std::make_unique<WSClient>(Config{}, options);
  *made = client.get();
  return client;
}

class HttpProxyTunnel : public ::testing::Test {
protected:
  // The proxy's address as an agent would read it from HTTPS_PROXY.
  static HttpProxy proxyFor(const TestProxy& proxy, std::string_view credentials = {}) {
    const ParsedHttpProxy parsed = parseHttpProxy("http://" + std::string(credentials) +
                                                  "127.0.0.1:" + std::to_string(proxy.port()));
    EXPECT_TRUE(parsed.ok()) << parsed.error;
    return parsed.proxy;
  }

  // CONNECT through `proxy` to `relay`; the error text of a refusal, empty for a tunnel.
  static std::string openTunnel(TunnelClient& client, const WsUrl& relay, const HttpProxy& proxy) {
    if (!client.connected() || !client.send(buildConnectRequest(relay, proxy))) {
      return "cannot reach the proxy";
    }
    const ConnectAnswer answer = checkConnectAnswer(client.readHead(), proxy.display);
    return answer.tunnel ? std::string() : answer.error;
  }

  // The WebSocket upgrade and one message each way, as the link does once the tunnel is open.
  static void talkThroughTunnel(TunnelClient& client, const WsUrl& relay,
                                std::future<std::unique_ptr<RelaySession>>& accepted) {
    const std::string key = makeWsKey();
    ASSERT_TRUE(client.send(buildHandshakeRequest(relay, key, "qorl")));
    const HandshakeAnswer answer = checkHandshakeAnswer(client.readHead(), key, "qorl");
    ASSERT_EQ(answer.outcome, HandshakeAnswer::Outcome::accepted) << answer.error;
    const std::unique_ptr<RelaySession> session = accepted.get();
    ASSERT_TRUE(session);
    // The relay sees the name the agent dialled, not the address the proxy resolved.
    EXPECT_NE(session->request().find("Host: relay.test:" + relay.port + "\r\n"), std::string::npos)
        << session->request();

    ASSERT_TRUE(session->sendText(R"({"status":0})"));
    EXPECT_EQ(client.readMessage(), R"({"status":0})");
    ASSERT_TRUE(client.send(encodeClientFrame(WsOpcode::text, "from the shop", kMask)));
    const std::optional<ClientFrame> frame = session->readFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, "from the shop");
  }
};

TEST_F(HttpProxyTunnel, WsThroughTheTunnelToANameOnlyTheProxyKnows) {
  TestRelay relay;
  TestProxy proxy({.hosts = {{"relay.test", "127.0.0.1"}}});
  ASSERT_TRUE(relay.listening() && proxy.listening());
  auto accepted = std::async(std::launch::async, [&] { return relay.accept(); });

  const WsUrl url = relayUrl(("ws://relay.test:" + std::to_string(relay.port()) + "/ws/").c_str());
  TunnelClient client(proxy.port());
  ASSERT_EQ(openTunnel(client, url, proxyFor(proxy)), "");
  talkThroughTunnel(client, url, accepted);

  const std::vector<std::string> requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string target = "relay.test:" + std::to_string(relay.port());
  EXPECT_EQ(requests[0], "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
}

TEST_F(HttpProxyTunnel, WssThroughTheTunnelIsVerifiedAgainstTheRelaysName) {
  const TestCa& ca = TestCa::shared();
  ASSERT_TRUE(ca.ok()) << ca.error;
  TestRelay relay({.tls = true, .cert_file = ca.relay_test_cert, .key_file = ca.relay_test_key});
  TestProxy proxy({.hosts = {{"relay.test", "127.0.0.1"}}, .user = "shop", .password = "s3cret"});
  ASSERT_TRUE(relay.listening() && proxy.listening());
  auto accepted = std::async(std::launch::async, [&] { return relay.accept(); });

  const WsUrl url = relayUrl(("wss://relay.test:" + std::to_string(relay.port()) + "/ws/").c_str());
  TunnelClient client(proxy.port());
  ASSERT_EQ(openTunnel(client, url, proxyFor(proxy, "shop:s3cret@")), "");
  ASSERT_EQ(client.startTls(url.host, ca.ca_file), "");
  talkThroughTunnel(client, url, accepted);

  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_NE(proxy.requests()[0].find("Proxy-Authorization: Basic c2hvcDpzM2NyZXQ=\r\n"),
            std::string::npos);
}

// The link's own open through the proxy: the relay is a name that only the proxy could resolve,
// so every refusal comes from the proxy and fails the open with its answer.
TEST_F(HttpProxyTunnel, RefusalsAndHangUpsAreOpenFailuresNamingTheProxy) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::uint16_t nothing_there = unusedLoopbackPort();
  struct Case {
    const char* name;
    TestProxy::Options options;
    std::string credentials;
    std::string relay_host;
    std::string error_after_display; // after "proxy http://127.0.0.1:PORT"
  };
  const Case cases[] = {
      {"no credentials",
       {.user = "shop", .password = "s3cret"},
       "",
       "relay.test",
       " answered 407 Proxy Authentication Required"},
      {"wrong credentials",
       {.user = "shop", .password = "s3cret"},
       "shop:wrong@",
       "relay.test",
       " answered 407 Proxy Authentication Required"},
      {"refused", {.refuse_status = 403}, "", "relay.test", " answered 403 Forbidden"},
      {"nothing at the relay's port",
       {.hosts = {{"relay.test", "127.0.0.2"}}},
       "",
       "relay.test",
       " answered 502 Bad Gateway"},
      {"a name the proxy cannot resolve", {}, "", "relay.invalid", " answered 502 Bad Gateway"},
      {"hung up",
       {.close_without_answer = true},
       "",
       "relay.test",
       " closed the connection without answering"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestProxy proxy(c.options);
    ASSERT_TRUE(proxy.listening());
    const std::unique_ptr<WSClient> agent =
        linkThrough("http://" + c.credentials + "127.0.0.1:" + std::to_string(proxy.port()));
    LiveConfig live(relayConfig(c.relay_host, nothing_there, true));
    OutputCapture capture;
    agent->start(live);
    ASSERT_TRUE(agent->waitForLoopEnd(10s));
    const CapturedOutput out = capture.finish();
    ASSERT_GE(out.printed.size(), 3u);
    EXPECT_EQ(out.printed[1], "Error open socket: wss://" + c.relay_host + ":" +
                                  std::to_string(nothing_there) + "/ws/");
    EXPECT_EQ(out.printed[2], "proxy " + proxy.url() + c.error_after_display);
    EXPECT_EQ(proxy.requests().size(), 1u);
  }
}

TEST_F(HttpProxyTunnel, TheProxyAsksForBasicCredentials) {
  TestProxy proxy({.user = "shop", .password = "s3cret"});
  ASSERT_TRUE(proxy.listening());
  TunnelClient client(proxy.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(buildConnectRequest(relayUrl("wss://relay.test/"), proxyFor(proxy))));
  const std::string head = client.readHead();
  EXPECT_EQ(head.rfind("HTTP/1.1 407 ", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nProxy-Authenticate: Basic realm=\"ostrevan-test\"\r\n"),
            std::string::npos)
      << head;
}

} // namespace
