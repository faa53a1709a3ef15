// The limits a user reads about are the ones the agent runs with: the defaults of the panel's
// server, the relay link and the kept jobs against the figures README.md (and, for the link,
// docs/ARCHITECTURE.md) states. A changed default must change the documents with it.
#include "link/ws_settings.hpp"
#include "panel/http_server.hpp"
#include "print/kept_jobs.hpp"
#include "print/network_printer.hpp"

#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>

namespace {

std::int64_t ms(std::chrono::milliseconds duration) {
  return duration.count();
}

TEST(DefaultLimits, AreTheOnesTheDocumentsState) {
  const HttpServerSettings panel{};
  const WsSettings link{};
  const KeptJobs::Settings kept{};
  const NetworkPrinterLimits printer{};
  constexpr std::int64_t kMegabyte = std::int64_t{1024} * 1024;
  struct Case {
    const char* stated;
    std::int64_t actual;
    std::int64_t expected;
  } cases[] = {
      {"panel: 10 s to send a request's header", ms(panel.header_timeout), 10'000},
      {"panel: 60 s for a body", ms(panel.body_timeout), 60'000},
      {"panel: 60 s idle between requests", ms(panel.idle_timeout), 60'000},
      {"panel: at most 1 024 connections", static_cast<std::int64_t>(panel.max_connections), 1024},
      {"panel: 64 MB of requests at once", static_cast<std::int64_t>(panel.request_budget),
       64 * kMegabyte},
      {"link: at most 32768 bytes a message", static_cast<std::int64_t>(link.max_message_bytes),
       32768},
      {"link: the whole open has a 30 s limit", ms(link.open_timeout), 30'000},
      {"link: at most the 5 s close wait", ms(link.close_wait), 5'000},
      {"printer: does not answer within 10 s", ms(printer.connect), 10'000},
      {"kept jobs: up to 15 minutes after the job arrived", ms(kept.max_age),
       std::int64_t{15} * 60'000},
      {"kept jobs: at most 500 jobs", static_cast<std::int64_t>(kept.max_jobs), 500},
      {"kept jobs: and 64 MB wait in all", static_cast<std::int64_t>(kept.max_bytes),
       64 * kMegabyte},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.actual, c.expected) << c.stated;
  }
}

} // namespace
