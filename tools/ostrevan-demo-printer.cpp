// ostrevan-demo-printer: a stand-in network printer for the demo. It accepts raw TCP jobs on
// 127.0.0.1:PORT (0: a free one) and writes each connection's bytes, unchanged, to DIR/job-N.prn.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

// Handles one connection at a time: it collects everything the sender writes, then saves it as one
// file and goes back to accept. Job numbers start at 1 in each run, so a restart with the same
// directory overwrites earlier files. The accept loop has no exit, so the program runs until it is
// killed.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::printf("Usage: ostrevan-demo-printer PORT DIR\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string dir = argv[2];

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  // Lets a restarted printer bind the same port while connections of the previous run are still in
  // TIME_WAIT.
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 16) != 0) {
    std::printf("Cannot listen on 127.0.0.1:%d: %s\n", port, std::strerror(errno));
    return 1;
  }
  // Port 0 takes a free port: say which one.
  socklen_t address_size = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &address_size);
  std::printf("Demo printer listening on 127.0.0.1:%d, jobs go to %s/\n", ntohs(address.sin_port),
              dir.c_str());
  // Standard output is fully buffered when it is a pipe or a file; without the flush, a script
  // waiting for this line would not see it.
  std::fflush(stdout);

  for (int job = 1;; ++job) {
    const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      continue;
    }
    std::string bytes;
    char buffer[16384];
    // The sender marks the end of a job by closing its side, which makes read return 0.
    for (ssize_t n; (n = read(connection, buffer, sizeof buffer)) > 0;) {
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    close(connection);
    const std::string path = dir + "/job-" + std::to_string(job) + ".prn";
    // The temporary stream is destroyed at the end of this statement, so the file is closed before
    // the next line reports it.
    std::ofstream(path, std::ios::binary) << bytes;
    std::printf("Printed job %d (%zu bytes) into %s\n", job, bytes.size(), path.c_str());
    std::fflush(stdout);
  }
}
