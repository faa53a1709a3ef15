// handleMessage run to its end on a private io_context, as a plain call, for tests of what one
// message does.
#pragma once

#include "link/dispatch.hpp"
#include "print/printers.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

inline void handleMessageToEnd(std::string_view message, Printers::Settings settings = {}) {
  boost::asio::io_context io;
  Printers printers(io, settings);
  bool handled = false;
  handleMessage(message, printers, [&handled] { handled = true; });
  io.run();
  EXPECT_TRUE(handled) << "the message was never done with";
}
