// The one host:port splitter: where it cuts, what it strips, and the faults it names.
#include "shell/host_port.hpp"

#include <gtest/gtest.h>

namespace {

// Runs splitHostPort over a table of texts and compares the fault first, then the host, port and
// bracketed flag of each split that succeeded.
TEST(SplitHostPort, Cases) {
  using Fault = HostPort::Fault;
  struct Case {
    const char* text;
    const char* host;
    const char* port;
    bool bracketed;
    Fault fault;
  };
  // A missing port and a bare trailing colon both give an empty port without a fault. "[]:80"
  // likewise gives an empty host, with only the bracketed flag to show that brackets were there.
  const Case cases[] = {
      {"printer.lan:9100", "printer.lan", "9100", false, Fault::none},
      {"printer.lan", "printer.lan", "", false, Fault::none},
      {"printer.lan:", "printer.lan", "", false, Fault::none},
      {":9100", "", "9100", false, Fault::none},
      {"[::1]:9100", "::1", "9100", true, Fault::none},
      {"[::1]", "::1", "", true, Fault::none},
      {"[::1]:", "::1", "", true, Fault::none},
      {"[]:80", "", "80", true, Fault::none},
      {"[::1", "", "", false, Fault::unclosed_bracket},
      {"[::1]9100", "", "", false, Fault::text_after_bracket},
      {"[::1]]:9100", "", "", false, Fault::text_after_bracket},
      {"::1:9100", "", "", false, Fault::bare_ipv6},
      {"::1", "", "", false, Fault::bare_ipv6},
      {"", "", "", false, Fault::none},
  };
  for (const Case& c : cases) {
    const HostPort split = splitHostPort(c.text);
    EXPECT_EQ(split.fault, c.fault) << c.text;
    // The empty parts in the fault rows are fillers; nothing is checked about them.
    if (split.ok()) {
      EXPECT_EQ(split.host, c.host) << c.text;
      EXPECT_EQ(split.port, c.port) << c.text;
      EXPECT_EQ(split.bracketed, c.bracketed) << c.text;
    }
  }
}

} // namespace
