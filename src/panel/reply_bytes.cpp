// Reply serialisation through Beast's serializer.
#include "panel/reply_bytes.hpp"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

namespace http = boost::beast::http;

namespace {

// The refusals' texts, as clients and their logs have always seen them.
std::string_view refusalText(int status) {
  switch (status) {
  case 400:
    return "400 Bad Request";
  case 413:
    return "413 Request Entity Too Large";
  case 431:
    return "431 Request Header Fields Too Large";
  case 503:
    return "503 Service Unavailable";
  // Only the text falls back to 500; the status line is still built from the number refusalBytes
  // was given.
  default:
    return "500 Internal Server Error";
  }
}

// The message's bytes as Beast writes them to a socket, gathered without iostreams: a stream's
// locale machinery alone cost the agent half a megabyte of touched library pages.
template <class Body> std::string serialize(http::response<Body>& message) {
  http::response_serializer<Body> serializer{message};
  std::string out;
  boost::system::error_code ec;
  // An error ends the loop as well, and the caller then gets the bytes gathered up to that point.
  while (!ec && !serializer.is_done()) {
    serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(buffer.data()), buffer.size());
      }
      // The serializer offers the same bytes again until they are consumed, so without this call
      // the loop would append them for ever.
      serializer.consume(boost::beast::buffer_bytes(buffers));
    });
  }
  return out;
}

} // namespace

std::string replyBytes(const HttpResponse& reply, unsigned version, bool keep_alive,
                       bool head_only) {
  auto status = static_cast<http::status>(reply.status);
  // A HEAD reply uses an empty body type, so nothing can be counted from the message itself; the
  // length is set by hand from the body that is left out.
  if (head_only) {
    http::response<http::empty_body> response{status, version};
    for (const auto& [name, value] : reply.headers) {
      response.set(name, value);
    }
    response.content_length(reply.body.size());
    response.keep_alive(keep_alive);
    return serialize(response);
  }
  http::response<http::string_body> response{status, version};
  // set() replaces a field of the same name, so if a name occurs twice in reply.headers, the later
  // value is the one sent.
  for (const auto& [name, value] : reply.headers) {
    response.set(name, value);
  }
  response.body() = reply.body;
  // Content-Length is worked out from the body here, so the body has to be in place first.
  response.prepare_payload();
  // This writes the Connection field only where the version's default differs: "close" for a
  // closing 1.1 reply, "keep-alive" for a lasting 1.0 one.
  response.keep_alive(keep_alive);
  return serialize(response);
}

std::string refusalBytes(int status) {
  HttpResponse reply;
  reply.status = status;
  reply.setHeader("Content-Type", kPlainType);
  reply.setHeader("Connection", "close");
  reply.body = std::string(refusalText(status)) + "\n";
  // The caller passes only a status, so the reply is always HTTP/1.1, and keep_alive false agrees
  // with the Connection field set above.
  return replyBytes(reply, 11, false, false);
}

std::string continueBytes() {
  // No length is set, because an interim answer has no body: the bytes are the status line and the
  // empty line after it, and the real reply follows later.
  http::response<http::empty_body> go_on{http::status::continue_, 11};
  return serialize(go_on);
}
