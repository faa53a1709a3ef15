// handleMessage run on a private io_context until the link could read its next message, as a
// plain call, for tests of what one message does; and `done` never runs inside the call.
#pragma once

#include "link/dispatch.hpp"
#include "print/printers.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

inline void handleMessageToEnd(std::string_view message, Printers::Settings settings = {}) {
  boost::asio::io_context io;
  Printers printers(io, settings);
  bool handled = false;
  bool inside = true;
  handleMessage(message, printers, [&handled, &inside] {
    // The link reads on from here; inside the call it would move the buffer `message` lies in.
    EXPECT_FALSE(inside) << "done ran inside handleMessage";
    handled = true;
  });
  inside = false;
  // Until the link could read on; a kept job's retries are not waited for.
  while (!handled && io.run_one() > 0) {
  }
  EXPECT_TRUE(handled) << "the message was never done with";
}
