// Starting the agent for a benchmark (see bench_agent.hpp).
#include "bench_agent.hpp"

#include "bench_child.hpp"

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Prepares and launches an agent run. startAgent picks a port, writes it into the conf, then
// passes the command line to startChild and returns its pid. Binding to port 0 lets the kernel
// choose, getsockname reads the choice back, and the socket is closed so that the agent can bind
// that port itself. A Scratch used for the files must outlive the child, because its destructor
// deletes them.
std::uint16_t freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(fd);
  return bound ? ntohs(address.sin_port) : 0;
}

Scratch::Scratch() {
  std::string pattern = "/tmp/ostrevan-bench-XXXXXX";
  // mkdtemp overwrites the X's in place, so `pattern` then holds the real name.
  if (::mkdtemp(pattern.data()) != nullptr) {
    dir = pattern;
  }
}

Scratch::~Scratch() {
  std::error_code ignored;
  if (!dir.empty()) {
    std::filesystem::remove_all(dir, ignored);
  }
}

pid_t startAgent(const std::string& agent, int cpu, const std::string& dir, const AgentSetup& setup,
                 std::uint16_t& panel_port, const std::string& tag) {
  panel_port = freeLoopbackPort();
  const std::string conf = dir + "/" + tag + ".json";
  // The temporary stream closes at the end of this statement, so the conf is on disk before the
  // child starts.
  std::ofstream(conf) << R"({"Server":{"Host":"127.0.0.1","Port":")" << setup.relay_port
                      << R"(","Secure":")" << (setup.secure ? "yes" : "no") << R"("},"Account":")"
                      << (setup.with_account ? "bench" : "")
                      << R"(","Id":"1","ControlPanel":{"Host":"127.0.0.1","Port":")" << panel_port
                      << R"("},"Auth":{"User":"bench","API_key":"bench-key"},"Lang":"en"})";
  ChildSpec child{setup.launcher, dir, dir + "/" + tag + ".out", {}, cpu};
  child.argv.insert(child.argv.end(), {agent, "-c", conf});
  if (!setup.cert_file.empty()) {
    child.extra_env.push_back("SSL_CERT_FILE=" + setup.cert_file);
  }
  return startChild(child);
}
