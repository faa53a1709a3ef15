// RequestReader on Beast's request parser and a flat buffer.
#include "panel/request_reader.hpp"

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// As much as one read takes, as Beast's own readers do.
constexpr std::size_t kReadSize = 65536;

// Absolute-form targets ("http://host/path") are reduced to their path and query.
std::string originForm(std::string_view target) {
  size_t scheme = target.find("://");
  if (target.starts_with('/') || scheme == std::string_view::npos) {
    return std::string(target);
  }
  size_t path = target.find_first_of("/?", scheme + 3);
  if (path == std::string_view::npos) {
    return "/";
  }
  std::string rest(target.substr(path));
  return rest.starts_with('/') ? rest : "/" + rest;
}

} // namespace

// The buffer outlives the parser: a parser serves one request and is then dropped, while bytes of
// the next request stay in the buffer for its successor.
struct RequestReader::Impl {
  RequestLimits limits;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  bool header_reported = false;
  int refusal = 0;

  http::request_parser<http::string_body>& current() {
    // A Beast parser cannot be used for a second message, so a new one is made on first use after
    // take() or discardInput(). The limits have to be set before it sees any bytes, and the header
    // of the new request has not been reported yet.
    if (!parser) {
      parser.emplace();
      parser->header_limit(static_cast<std::uint32_t>(limits.header));
      parser->body_limit(limits.body);
      header_reported = false;
    }
    return *parser;
  }

  Progress refuse(const beast::error_code& ec) {
    if (ec == http::error::header_limit) {
      refusal = 431;
    } else if (ec == http::error::body_limit) {
      refusal = 413;
    } else {
      // Anything other than an exceeded limit is a malformed request.
      refusal = 400;
    }
    return Progress::refused;
  }
};

RequestReader::RequestReader(RequestLimits limits) : impl_(std::make_unique<Impl>()) {
  impl_->limits = limits;
}

// Defined here because unique_ptr needs the complete Impl to delete it.
RequestReader::~RequestReader() = default;

std::span<char> RequestReader::prepare() {
  // The span points into the receive buffer, so it must be filled before the buffer is used again;
  // parse() sees the bytes only after commit() has said how many arrived.
  auto room = impl_->buffer.prepare(beast::read_size(impl_->buffer, kReadSize));
  return {static_cast<char*>(room.data()), room.size()};
}

void RequestReader::commit(std::size_t received) {
  impl_->buffer.commit(received);
}

RequestReader::Progress RequestReader::parse() {
  auto& parser = impl_->current();
  auto& buffer = impl_->buffer;
  for (;;) {
    // Tested before the header check, so a request without a body goes straight to request_done
    // and never reports header_done.
    if (parser.is_done()) {
      return Progress::request_done;
    }
    // The parser stops after the header: the body is not touched (nor allocated) before the
    // caller has had a look at the header.
    if (parser.is_header_done() && !impl_->header_reported) {
      impl_->header_reported = true;
      return Progress::header_done;
    }
    if (buffer.size() == 0) {
      return Progress::need_more;
    }
    beast::error_code ec;
    std::size_t used = parser.put(buffer.data(), ec);
    // The parser takes only what it can use. An unfinished header stays in the buffer and is
    // offered again, together with the bytes that come after it.
    buffer.consume(used);
    // A call that uses nothing and reports no error also has to leave the loop, or it would spin
    // on the same bytes.
    if (ec == http::error::need_more || (!ec && used == 0)) {
      return Progress::need_more;
    }
    if (ec) {
      return impl_->refuse(ec);
    }
  }
}

RequestReader::Progress RequestReader::endOfInput() {
  auto& parser = impl_->current();
  // No byte of a request has been parsed, so the client closed between requests.
  if (!parser.got_some()) {
    return Progress::ended;
  }
  beast::error_code ec;
  // For a header or body cut short this reports an error, which becomes `ended`; only a complete
  // message gives request_done.
  parser.put_eof(ec);
  return !ec && parser.is_done() ? Progress::request_done : Progress::ended;
}

bool RequestReader::expectsContinue() const {
  const auto& parser = impl_->parser;
  return parser && parser->is_header_done() &&
         beast::iequals(parser->get()[http::field::expect], "100-continue");
}

std::uint64_t RequestReader::bodyReceived() const {
  return impl_->parser ? impl_->parser->get().body().size() : 0;
}

int RequestReader::refusalStatus() const {
  return impl_->refusal;
}

ReadRequest RequestReader::take() {
  auto& message = impl_->current().get();
  ReadRequest out;
  out.request.method = std::string(message.method_string());
  out.request.target = originForm(message.target());
  // Names and values are views into the parser's storage, so they are copied before the parser is
  // reset below.
  for (const auto& field : message) {
    out.request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  out.request.body = std::move(message.body());
  out.version = message.version();
  out.keep_alive = message.keep_alive();
  out.head = message.method() == http::verb::head;
  // `message` refers into the parser, so this must come after the last use of it.
  impl_->parser.reset();
  // An idle connection keeps no buffer: a thousand of them would otherwise each hold one.
  if (impl_->buffer.size() == 0) {
    impl_->buffer.shrink_to_fit();
  }
  return out;
}

bool RequestReader::hasInput() const {
  return impl_->buffer.size() > 0;
}

std::size_t RequestReader::heldBytes() const {
  std::size_t held = impl_->buffer.capacity();
  const auto& parser = impl_->parser;
  if (parser) {
    std::uint64_t body = parser->get().body().capacity();
    if (parser->is_header_done()) {
      // With 10 MB declared and 4 KB received, the body counts as 10 MB. A chunked body declares
      // no length, so its present capacity counts alone.
      body = std::max(body, parser->content_length().value_or(0));
    }
    held += static_cast<std::size_t>(body);
  }
  return held;
}

void RequestReader::discardInput() {
  impl_->parser.reset();
  // Consuming empties the buffer but keeps its memory for the reads that follow. `refusal` is not
  // touched, so refusalStatus() still answers afterwards.
  impl_->buffer.consume(impl_->buffer.size());
}
