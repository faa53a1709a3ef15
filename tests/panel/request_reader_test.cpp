// The request reader on raw bytes: requests, refusals and ends, the same however the bytes are
// split into reads; a declared body is counted as held from its header on.
#include "panel/request_reader.hpp"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Small limits, so that the refusals need only small inputs.
constexpr RequestLimits kSmallLimits{256, 64};

// What the reader makes of `input` arriving `piece` bytes per read, then the client's close:
// one line per event.
std::vector<std::string> events(std::string_view input, size_t piece) {
  using Progress = RequestReader::Progress;
  RequestReader reader(kSmallLimits);
  std::vector<std::string> seen;
  size_t at = 0;
  // Each round hands over one read, or the close once the input is used up. The ways out are a
  // refusal and the end; need_more just brings the next round.
  for (;;) {
    Progress progress = Progress::need_more;
    if (at == input.size()) {
      progress = reader.endOfInput();
    } else {
      std::span<char> room = reader.prepare();
      // The reader may offer less room than a piece, so the smallest of the three counts: a longer
      // copy would run past the span or past the input.
      size_t n = std::min({piece, room.size(), input.size() - at});
      std::memcpy(room.data(), input.data() + at, n);
      reader.commit(n);
      at += n;
      progress = reader.parse();
    }
    // One read can complete several things, so parse() runs again without new bytes until it asks
    // for more, refuses or ends. If the pipelined case arrives in one read, this loop yields the
    // GET, the POST's header, the POST and the HEAD in turn.
    while (progress == Progress::header_done || progress == Progress::request_done) {
      if (progress == Progress::header_done) {
        seen.push_back(reader.expectsContinue() ? "header, expects 100" : "header");
      } else {
        ReadRequest read = reader.take();
        const HttpRequest& request = read.request;
        seen.push_back(request.method + " " + request.target + " [" + request.body + "] " +
                       std::to_string(read.version) + (read.keep_alive ? " keep" : " close") +
                       (read.head ? " head" : ""));
      }
      progress = reader.parse();
    }
    if (progress == Progress::refused) {
      seen.push_back("refused " + std::to_string(reader.refusalStatus()));
      return seen;
    }
    if (progress == Progress::ended) {
      seen.push_back("ended");
      return seen;
    }
  }
}

TEST(RequestReader, ReadsRequestsAndRefusalsAlikeHoweverTheBytesAreSplit) {
  struct Case {
    const char* name;
    std::string input;
    // These follow from the limits of 256 and 64. A declared length of 65 is refused before any
    // header event, while a chunked body shows its size only in the chunk line, hex 41 or 65, so
    // its header is reported first. A header event of its own comes only for requests that carry a
    // body, and a close in the middle of a request gives "ended", not a refusal.
    std::vector<std::string> expected;
  } cases[] = {
      {"keep-alive GET",
       "GET /x?q=1 HTTP/1.1\r\nHost: a\r\n\r\n",
       {"GET /x?q=1 [] 11 keep", "ended"}},
      {"pipelined, with a body",
       "GET / HTTP/1.1\r\n\r\nPOST /p HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcHEAD /h "
       "HTTP/1.0\r\n\r\n",
       {"GET / [] 11 keep", "header", "POST /p [abc] 11 keep", "HEAD /h [] 10 close head",
        "ended"}},
      {"chunked body",
       "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       {"header", "POST /c [abcde] 11 keep", "ended"}},
      {"absolute-form targets",
       "GET http://h:1/log/?q=1 HTTP/1.1\r\n\r\nGET http://h HTTP/1.1\r\n\r\n"
       "GET http://h?x=1 HTTP/1.1\r\nConnection: close\r\n\r\n",
       {"GET /log/?q=1 [] 11 keep", "GET / [] 11 keep", "GET /?x=1 [] 11 close", "ended"}},
      {"expect 100-continue",
       "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok",
       {"header, expects 100", "POST / [ok] 11 keep", "ended"}},
      {"body over the limit", "POST / HTTP/1.1\r\nContent-Length: 65\r\n\r\n", {"refused 413"}},
      {"chunked body over the limit",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n41\r\n" + std::string(65, 'b'),
       {"header", "refused 413"}},
      {"header over the limit",
       "GET / HTTP/1.1\r\nX: " + std::string(300, 'h') + "\r\n\r\n",
       {"refused 431"}},
      {"not HTTP", "NOT HTTP AT ALL\r\n\r\n", {"refused 400"}},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", {"refused 400"}},
      {"closed in the header", "GET / HTTP/1.1\r\nHo", {"ended"}},
      {"closed in the body",
       "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc",
       {"header", "ended"}},
      {"closed before a byte", "", {"ended"}},
  };
  for (const Case& c : cases) {
    // One byte a read splits every token and line end, seven cuts at odd places, and size + 1
    // offers the whole input at once, as far as the room allows. A piece of 0 would never advance.
    for (size_t piece : {size_t{1}, size_t{7}, c.input.size() + 1}) {
      EXPECT_EQ(events(c.input, piece), c.expected) << c.name << ", " << piece << " bytes a read";
    }
  }
}

TEST(RequestReader, ADeclaredBodyIsHeldFromItsHeaderOnAndLetGoWithTheRequest) {
  // The default limits are needed here: the 64-byte body limit of kSmallLimits would refuse this
  // request with 413.
  RequestReader reader;
  const std::string header = "POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n";
  std::span<char> room = reader.prepare();
  ASSERT_GE(room.size(), header.size());
  std::memcpy(room.data(), header.data(), header.size());
  reader.commit(header.size());
  ASSERT_EQ(reader.parse(), RequestReader::Progress::header_done);
  EXPECT_GE(reader.heldBytes(), 100000u);
  EXPECT_EQ(reader.bodyReceived(), 0u);

  const std::string body(100000, 'b');
  for (size_t at = 0; at < body.size();) {
    room = reader.prepare();
    size_t n = std::min(room.size(), body.size() - at);
    std::memcpy(room.data(), body.data() + at, n);
    reader.commit(n);
    at += n;
    auto progress = reader.parse();
    // Every part but the last must leave the reader waiting: request_done may come only with byte
    // 100000, neither early nor one read late.
    ASSERT_EQ(progress, at == body.size() ? RequestReader::Progress::request_done
                                          : RequestReader::Progress::need_more);
    EXPECT_EQ(reader.bodyReceived(), at);
    // Leaves some allowance beside the body: the count must stay under 100000 + 131072 = 231072 at
    // each step, also at the last, where the finished request is not yet taken.
    EXPECT_LT(reader.heldBytes(), 100000u + 2 * 65536);
  }
  EXPECT_EQ(reader.take().request.body.size(), 100000u);
  EXPECT_EQ(reader.heldBytes(), 0u); // nothing else came: an idle connection holds no buffer
}

} // namespace
