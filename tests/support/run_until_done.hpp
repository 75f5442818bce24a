#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace vesk::test {

// Runs the io_context until the task finishes; a task still running after the timeout, or
// one that throws, fails the test with a named failure instead of hanging the suite.
void RunUntilDone(boost::asio::io_context& io, boost::asio::awaitable<void> task,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace vesk::test

// ASSERT_* returns from the function, which a coroutine cannot do; these co_return instead.
#define CO_ASSERT_TRUE(cond)                                  \
    do {                                                      \
        if (!(cond)) {                                        \
            ADD_FAILURE() << "Expected true: " #cond;         \
            co_return;                                        \
        }                                                     \
    } while (0)
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))
