// The scheduler runs in the foreground (-f) as the soak's child, so that its pid is the soak's to
// signal (start and stop are called from one thread, the one whose end would also end it). It is
// started through a link named ostrevan-chaos-cupsd: the print tests stop this machine's scheduler
// by the name cupsd (pidof) and must not stop this one. As root it runs its backends as lp, which
// must reach the spool: the folders it uses are open to others for traversal only.
#include "chaos/private_cups.hpp"

#include <array>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char* kCupsd = "/usr/sbin/cupsd";
constexpr auto kStartLimit = std::chrono::seconds(15);
// A scheduler that is printing waits for its backend a little before it ends.
constexpr auto kStopLimit = std::chrono::seconds(10);

std::string commandOutput(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return out;
  }
  std::array<char, 512> chunk{};
  for (std::size_t got; (got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) {
    out.append(chunk.data(), got);
  }
  ::pclose(pipe);
  return out;
}

} // namespace

PrivateCups::~PrivateCups() {
  stop();
}

std::string PrivateCups::writeConfiguration() const {
  std::error_code ec;
  for (const char* sub : {"", "/etc", "/spool", "/state", "/cache", "/tmp", "/log", "/ssl"}) {
    std::filesystem::create_directories(folder_ + sub, ec);
    if (ec) {
      return "cannot make " + folder_ + sub + ": " + ec.message();
    }
  }
  ::chmod(folder_.c_str(), 0755);
  const std::string parent = folder_.substr(0, folder_.rfind('/'));
  ::chmod(parent.c_str(), 0711);
  std::ofstream files(folder_ + "/etc/cups-files.conf");
  files << "ServerRoot " << folder_ << "/etc\n"
        << "RequestRoot " << folder_ << "/spool\n"
        << "StateDir " << folder_ << "/state\n"
        << "CacheDir " << folder_ << "/cache\n"
        << "TempDir " << folder_ << "/tmp\n"
        << "ServerKeychain " << folder_ << "/ssl\n"
        << "Printcap " << folder_ << "/printcap\n"
        << "ErrorLog " << folder_ << "/log/error_log\n"
        << "AccessLog " << folder_ << "/log/access_log\n"
        << "PageLog " << folder_ << "/log/page_log\n"
        << "User lp\nGroup lp\nSystemGroup root\nFileDevice No\n";
  std::ofstream conf(folder_ + "/etc/cupsd.conf");
  conf << "Listen " << socketPath()
       << "\n"
       // Every job's file is kept (a few kilobytes each), so that the soak can tell the jobs
       // the agent handed over from the scheduler printing one of its own twice.
       << "Browsing No\nLogLevel info\nMaxLogSize 8m\nPreserveJobHistory Yes\nMaxJobs 0\n"
       << "PreserveJobFiles Yes\nErrorPolicy retry-job\nJobRetryInterval 1\n"
       << "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n";
  files.close();
  conf.close();
  if (!files || !conf) {
    return "cannot write the scheduler's configuration in " + folder_ + "/etc";
  }
  const std::string link = folder_ + "/ostrevan-chaos-cupsd";
  std::filesystem::remove(link, ec);
  std::filesystem::create_symlink(kCupsd, link, ec);
  if (ec) {
    return "cannot link " + link + ": " + ec.message();
  }
  return {};
}

// Something accepts on the socket: the scheduler listens.
bool PrivateCups::answers() const {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socketPath();
  if (fd < 0 || path.size() >= sizeof address.sun_path) {
    if (fd >= 0) {
      ::close(fd);
    }
    return false;
  }
  path.copy(address.sun_path, path.size());
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

std::string PrivateCups::errorLogTail() const {
  std::ifstream log(folder_ + "/log/error_log");
  std::string line;
  std::string last;
  while (std::getline(log, line)) {
    last = line;
  }
  return last.empty() ? "no error log in " + folder_ + "/log" : last;
}

std::string PrivateCups::start() {
  if (pid_ > 0) {
    return {};
  }
  if (::access(kCupsd, X_OK) != 0) {
    return std::string(kCupsd) + " is missing; install cups (scripts/install-deps.sh test)";
  }
  const std::string link = folder_ + "/ostrevan-chaos-cupsd";
  const std::string conf = folder_ + "/etc/cupsd.conf";
  const std::string files = folder_ + "/etc/cups-files.conf";
  std::array<const char*, 7> argv = {link.c_str(), "-f",          "-c",   conf.c_str(),
                                     "-s",         files.c_str(), nullptr};
  const pid_t child = ::fork();
  if (child < 0) {
    return "cannot fork";
  }
  if (child == 0) {
    const int nothing = ::open("/dev/null", O_RDWR);
    if (nothing >= 0) {
      ::dup2(nothing, STDIN_FILENO);
      ::dup2(nothing, STDOUT_FILENO);
      ::dup2(nothing, STDERR_FILENO);
    }
    // The scheduler must not outlive a soak that ends without stopping it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(argv[0], const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  pid_ = child;
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return "the private CUPS scheduler ended at its start: " + errorLogTail();
    }
    if (answers()) {
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop();
  return "the private CUPS scheduler did not listen within 15 s: " + errorLogTail();
}

bool PrivateCups::stop() {
  if (pid_ <= 0) {
    return false;
  }
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
  return true;
}

bool PrivateCups::waitIdle(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!commandOutput("lpstat -h " + socketPath() + " -o 2>&1").empty()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

std::vector<std::string> PrivateCups::jobFiles() const {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder_ + "/spool", ec)) {
    if (entry.path().filename().string().starts_with("d")) {
      files.push_back(entry.path().string());
    }
  }
  return files;
}

std::string PrivateCups::setUp(const std::string& queue, std::uint16_t port) {
  if (std::string error = writeConfiguration(); !error.empty()) {
    return error;
  }
  if (std::string error = start(); !error.empty()) {
    return error;
  }
  // lpadmin warns that raw queues are deprecated; they still work.
  const std::string command = "lpadmin -h " + socketPath() + " -p " + queue +
                              " -E -v socket://127.0.0.1:" + std::to_string(port) +
                              " -m raw 2>&1 >/dev/null | grep -v -i deprecated";
  const std::string complaint = commandOutput(command);
  const std::string state = commandOutput("lpstat -h " + socketPath() + " -p " + queue + " 2>&1");
  if (state.find("enabled") == std::string::npos) {
    return "lpadmin could not make the queue " + queue + ": " + complaint + state;
  }
  return {};
}
