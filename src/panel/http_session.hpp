// One connection of the panel's HTTP server: its requests read, answered and timed, one at a
// time and in order, on the server's event loop. Private to the server.
#pragma once

#include "panel/connection_table.hpp"
#include "panel/handler_pool.hpp"
#include "panel/http_server.hpp"
#include "panel/request_budget.hpp"
#include "panel/request_reader.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

// What every connection of one server shares. It outlives the connections: the server keeps
// it until its event loop and every handler are done.
struct SessionShared {
  const HttpServerSettings& settings;
  std::shared_ptr<const RequestHandler> handler;
  HandlerPool& pool;
  ConnectionTable& table;
  RequestBudget& budget;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
  using Socket = boost::asio::ip::tcp::socket;
  using Clock = std::chrono::steady_clock;

  HttpSession(Socket socket, SessionShared& shared);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Takes a place in the table and waits for the first request.
  void start();
  // Closes the socket at once; what is pending ends with an error and lets go of the session.
  void close();

private:
  enum class AfterWrite { next_request, close, drain, read_body };

  void waitForRequest(bool first);
  void onReadable(const boost::system::error_code& ec, bool first);
  void readSome();
  void onRead(const boost::system::error_code& ec, std::size_t received);
  void advance(RequestReader::Progress progress);
  void startBody();
  void runHandler(ReadRequest request);
  void onReply(std::optional<HttpResponse> reply);
  void write(std::string bytes, AfterWrite after);
  void onWritten(const boost::system::error_code& ec, AfterWrite after);
  void refuse(int status);
  void drainSome();
  void onDrained(const boost::system::error_code& ec, std::size_t received);

  // Gives up the connection's place, waiting mark and budget share in the server.
  void leaveServer() noexcept;
  void armDeadline(Clock::time_point at);
  void armBodyDeadline();
  void disarmDeadline();
  void setWaiting(bool waiting);
  bool chargeHeldBytes();

  Socket socket_;
  boost::asio::steady_timer deadline_;
  unsigned deadline_generation_ = 0; // a stale expiry of an earlier deadline does nothing
  SessionShared& shared_;
  RequestReader reader_;
  std::string out_; // the reply being written

  // The request being answered.
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool head_ = false;

  bool reading_body_ = false;
  Clock::time_point body_started_;
  std::size_t drained_ = 0;
  std::size_t held_ = 0; // bytes charged to the request budget

  bool open_ = false;
  ConnectionTable::Position place_;
  // Set while the connection is idle or its request header is unfinished.
  std::optional<ConnectionTable::Position> waiting_place_;
};
