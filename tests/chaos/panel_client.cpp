// One connection per request, closed by the panel after its answer.
#include "chaos/panel_client.hpp"

#include <arpa/inet.h>
#include <array>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// True once the head and as many body bytes as its Content-Length are in.
bool wholeAnswer(const std::string& answer) {
  // A blank line ends the head; until it is in, the length line may be cut short and must not be
  // parsed.
  const std::size_t head_end = answer.find("\r\n\r\n");
  if (head_end == std::string::npos) {
    return false;
  }
  // The leading line break ties the match to the start of a header line.
  constexpr std::string_view kLength = "\r\nContent-Length: ";
  const std::size_t at = answer.find(kLength);
  // A match past the head is body text. An answer without the header never counts as whole, so the
  // caller then reads until the panel closes.
  if (at == std::string::npos || at > head_end) {
    return false;
  }
  const std::size_t length = std::stoul(answer.substr(at + kLength.size()));
  // The 4 is the blank line's "\r\n\r\n": with head_end at 80 and a length of 20, the answer is
  // whole at 104 bytes.
  return answer.size() >= head_end + 4 + length;
}

} // namespace

// The limit runs from the moment the request is sent, and covers the whole answer. The action goes
// into the form body as it is, so it must need no escaping.
PanelReply postPanelAction(std::uint16_t port, const std::string& action,
                           std::chrono::milliseconds limit) {
  PanelReply reply;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    reply.error = "cannot connect to the panel";
    if (fd >= 0) {
      ::close(fd);
    }
    return reply;
  }
  const std::string own = "127.0.0.1:" + std::to_string(port);
  const std::string body = "ajax=1&action=" + action;
  const std::string request = "POST / HTTP/1.1\r\nHost: " + own + "\r\nOrigin: http://" + own +
                              "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                              "Content-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  // MSG_NOSIGNAL turns a connection closed by the panel into an error here instead of a SIGPIPE
  // that would end the soak.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    ::close(fd);
    reply.error = "cannot send to the panel";
    return reply;
  }
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Worked out anew each round, so an answer that trickles in cannot stretch the limit. The
    // count is tested before poll, for which a negative timeout means waiting forever.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd waiting{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
      reply.error = "no answer from the panel";
      break;
    }
    std::array<char, 4096> buffer{};
    const ssize_t count = ::recv(fd, buffer.data(), buffer.size(), 0);
    // The end of the connection is no error yet; whether a full head came in is decided after the
    // loop.
    if (count <= 0) {
      break;
    }
    answer.append(buffer.data(), static_cast<std::size_t>(count));
    if (wholeAnswer(answer)) {
      break;
    }
  }
  ::close(fd);
  const std::size_t head_end = answer.find("\r\n\r\n");
  if (!reply.error.empty() || head_end == std::string::npos) {
    if (reply.error.empty()) {
      reply.error = "a broken answer from the panel";
    }
    return reply;
  }
  // For any other status the error is the status line, and the body is still filled in.
  reply.answered = answer.starts_with("HTTP/1.1 200");
  if (!reply.answered) {
    reply.error = answer.substr(0, answer.find("\r\n"));
  }
  reply.body = answer.substr(head_end + 4);
  return reply;
}

// Takes the word between the prefix and the next quote: a body starting {"status":"connected"
// gives connected. A body that does not start with exactly this prefix gives an empty string, as
// does a missing closing quote.
std::string panelStatus(std::uint16_t port) {
  const PanelReply reply = postPanelAction(port, "status", std::chrono::seconds(5));
  constexpr std::string_view kPrefix = R"({"status":")";
  if (!reply.answered || !reply.body.starts_with(kPrefix)) {
    return {};
  }
  const std::size_t end = reply.body.find('"', kPrefix.size());
  return end == std::string::npos ? std::string()
                                  : reply.body.substr(kPrefix.size(), end - kPrefix.size());
}
