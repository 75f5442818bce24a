#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/support/co_assert.hpp"

namespace vesk::test {

// Runs the io_context until the task finishes; a task still running after the timeout, or
// one that throws, fails the test with a named failure instead of hanging the suite.
void RunUntilDone(boost::asio::io_context& io, boost::asio::awaitable<void> task,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace vesk::test

