// handleMessage: what each kind of message prints, logs and sends to a network printer. Local
// jobs, which need CUPS, are tested with the print tests.
#include "support/handle_message.hpp"
#include "support/output_capture.hpp"
#include "support/test_printer.hpp"

#include <gtest/gtest.h>

namespace {

using Lines = std::vector<std::string>;

// Replaces each "{printer}" with the test printer's host:port.
std::string withPrinter(std::string text, const std::string& socket) {
  // Each search starts again from the front, so the loop ends because a host:port holds no
  // placeholder; a replacement that contained "{printer}" itself would keep it running.
  for (auto at = text.find("{printer}"); at != std::string::npos; at = text.find("{printer}")) {
    // 9 is the length of "{printer}", braces included.
    text.replace(at, 9, socket);
  }
  return text;
}

// Works on its own copy of the lines, so the expected lines in the case table keep their
// placeholders.
Lines withPrinter(Lines lines, const std::string& socket) {
  for (std::string& line : lines) {
    line = withPrinter(line, socket);
  }
  return lines;
}

// One row of the outcome table. The texts hold "{printer}" where an address belongs, because the
// table is built before any test printer exists. The printed and logged lines are compared as
// whole lists, so an extra, missing or reordered line fails the case. A row that leaves out
// received expects no connection at all.
struct Case {
  const char* name;
  std::string message;
  Lines printed;
  Lines logged;
  Lines received = {}; // what the test printer got, one entry per connection
};

// Runs each row against a printer and a capture of its own, fills in that printer's address, and
// compares what was printed, logged and received.
TEST(HandleMessage, Outcomes) {
  // Undecodable messages are shown as decimal byte values: "hi" gives &[104 105]. Unhandled ones
  // show their fields separated by blanks, so the two empty fields between "d e" and "aGk=" leave
  // three blanks in a row. Member names match in any case and the last spelling wins: "aGk" lacks
  // its pad, but a later PAYLOAD of "aA==" replaces it and "h" is printed.
  const Case cases[] = {
      {"not JSON",
       "hi",
       {"Error decoding JSON message", "invalid JSON: syntax error", "&[104 105]"},
       {}},
      {"empty message",
       "",
       {"Error decoding JSON message", "invalid JSON: incomplete JSON", "&[]"},
       {}},
      {"wrong type, high bytes shown unsigned",
       "{\"Head\":{\"status\":\"1\"},\"x\":\"\xc3\xa9\"}",
       {"Error decoding JSON message", "member \"status\" is not a 64-bit integer",
        "&[123 34 72 101 97 100 34 58 123 34 115 116 97 116 117 115 34 58 34 49 34 125 44 34 120 "
        "34 58 34 195 169 34 125]"},
       {}},
      {"authentication confirmed, nothing else looked at",
       R"({"Head":{"session_id":3,"status":1},"Body":{"socket":"{printer}","payload":"aGk="}})",
       {"Authentication OK"},
       {"Authentication OK"}},
      {"authentication confirmed with a payload that is not Base64",
       R"({"Head":{"session_id":3,"status":1},"Body":{"socket":"{printer}","payload":"aGk"}})",
       {"Authentication OK"},
       {"Authentication OK"}},
      {"session id 0 confirms too",
       R"({"head":{"SESSION_ID":0,"STATUS":1}})",
       {"Authentication OK"},
       {"Authentication OK"}},
      {"network job",
       R"({"Head":{"status":1},"Body":{"socket":"{printer}","payload":"AP8KDQ=="}})",
       {"Sending data to {printer}"},
       {"Payload sent to network device: {printer}"},
       {std::string("\x00\xff\n\r", 4)}},
      {"socket wins over name",
       R"({"Head":{"status":1},"Body":{"name":"no-such-queue","socket":"{printer}",)"
       R"("payload":"aGVs\r\nbG8=\n"}})",
       {"Sending data to {printer}"},
       {"Payload sent to network device: {printer}"},
       {"hello"}},
      {"network job without payload",
       R"({"Head":{"status":1},"Body":{"socket":"{printer}"}})",
       {"Sending data to {printer}", "empty payload"},
       {}},
      {"network job with bad payload",
       R"({"Head":{"status":1},"Body":{"socket":"{printer}","payload":"aGk"}})",
       {"Sending data to {printer}", "Error: decoding payload"},
       {"Error: decoding payload"}},
      {"network job whose bad payload a later spelling replaced",
       R"({"Head":{"status":1},"Body":{"socket":"{printer}","payload":"aGk","PAYLOAD":"aA=="}})",
       {"Sending data to {printer}"},
       {"Payload sent to network device: {printer}"},
       {"h"}},
      {"network job whose payload a later spelling spoiled",
       R"({"Head":{"status":1},"Body":{"socket":"{printer}","payload":"aGk=","Payload":"aA"}})",
       {"Sending data to {printer}", "Error: decoding payload"},
       {"Error: decoding payload"}},
      {"local job with bad payload",
       R"({"Head":{"status":1},"Body":{"name":"q","payload":"a?=="}})",
       {"Error: decoding payload"},
       {"Error: decoding payload"}},
      {"status 1 with nothing to do",
       R"({"Head":{"status":1},"Body":{"payload":"aGk=","error":"e","error_code":4,)"
       R"("error_description":"d e"}})",
       {"Message not handled", "{{<nil> 1} {e 4 d e   aGk=}}"},
       {}},
      {"status 1 with an empty body",
       R"({"Head":{"status":1}})",
       {"Message not handled", "{{<nil> 1} { 0    }}"},
       {}},
      {"refused authentication",
       R"({"Head":{"status":2},"Body":{"error":"denied","error_description":"bad key"}})",
       {"Server: denied, bad key"},
       {"Bad authentication data: user, key."}},
      {"refused authentication with a payload that is not Base64",
       R"({"Head":{"status":2},"Body":{"error":"denied","payload":"a?=="}})",
       {"Server: denied, "},
       {"Bad authentication data: user, key."}},
      {"refused authentication without texts",
       R"({"Head":{"status":2}})",
       {"Server: , "},
       {"Bad authentication data: user, key."}},
      {"unknown status",
       R"({"Head":{"status":7},"Body":{"error_description":"gone"}})",
       {"Unknown status: [7]"},
       {"Unknown error: gone"}},
      {"negative status",
       R"({"Head":{"status":-3}})",
       {"Unknown status: [-3]"},
       {"Unknown error: "}},
      {"JSON null", "null", {"Unknown status: [0]"}, {"Unknown error: "}},
      {"empty object", "{}", {"Unknown status: [0]"}, {"Unknown error: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new printer for each row starts its connection count at zero, so a delivery from an
    // earlier row cannot satisfy or spoil this one.
    TestPrinter printer;
    ASSERT_TRUE(printer.ok());
    OutputCapture capture;
    handleMessageToEnd(withPrinter(c.message, printer.socket()));
    const CapturedOutput out = capture.finish();
    EXPECT_EQ(out.printed, withPrinter(c.printed, printer.socket()));
    EXPECT_EQ(out.logged, withPrinter(c.logged, printer.socket()));
    // The wait keeps the checks below from reading the printer before the expected connections are
    // in. Rows that expect none have nothing to wait for.
    if (!c.received.empty()) {
      ASSERT_TRUE(printer.waitForConnections(c.received.size()));
    }
    EXPECT_EQ(printer.connections(), c.received);
    // For a row without received data this demands zero connections: the job with a bad payload
    // prints "Sending data to" and still must not reach the printer.
    EXPECT_EQ(printer.accepted(), c.received.size());
  }
}

// Sends two jobs to one printer in turn and expects two separate entries in order; a shared
// connection would give a single entry holding both texts.
TEST(HandleMessage, EachNetworkJobHasItsOwnConnection) {
  TestPrinter printer;
  ASSERT_TRUE(printer.ok());
  // The text stops inside the payload string, so each call below appends its Base64 and the
  // closing quote and braces: "Zmlyc3Q=" is "first" and "c2Vjb25k" is "second".
  const std::string job =
      R"({"Head":{"status":1},"Body":{"socket":")" + printer.socket() + R"(","payload":")";
  handleMessageToEnd(job + "Zmlyc3Q=\"}}");
  // The first connection has been closed by the agent before the second job is handled.
  ASSERT_TRUE(printer.waitForConnections(1));
  handleMessageToEnd(job + "c2Vjb25k\"}}");
  // The number is the total since the printer was made, not the connections added by the second
  // job.
  ASSERT_TRUE(printer.waitForConnections(2));
  EXPECT_EQ(printer.connections(), (Lines{"first", "second"}));
}

// A printer that refuses is kept for retry; a socket without a port can never be dialled and is
// not kept.
TEST(HandleMessage, UnreachablePrinter) {
  for (const auto& [socket, keeps] : {std::pair<std::string, bool>{"127.0.0.1:1", true},
                                      {"[::1]:1", true},
                                      {"192.0.2.20", false}}) {
    SCOPED_TRACE(socket);
    OutputCapture capture;
    handleMessageToEnd(R"({"Head":{"status":1},"Body":{"socket":")" + socket +
                       R"(","payload":"aGk="}})");
    const CapturedOutput out = capture.finish();
    // The count is 1 for both addresses that are kept, so a job kept in an earlier round must not
    // still be waiting in the next.
    const std::string kept = "Printer " + socket + " not reachable, job kept for retry (1 waiting)";
    // The address appears in the texts exactly as the message gave it, brackets of the IPv6 form
    // included.
    Lines printed{"Sending data to " + socket, "Error: network printer not found " + socket};
    Lines logged{"Error: network printer not found -> " + socket};
    // The kept line comes last in both outputs, making three printed and two logged lines. Without
    // a port there are two and one, and the whole-list comparison fails if that job is reported as
    // kept.
    if (keeps) {
      printed.push_back(kept);
      logged.push_back(kept);
    }
    EXPECT_EQ(out.printed, printed);
    EXPECT_EQ(out.logged, logged);
  }
}

} // namespace
