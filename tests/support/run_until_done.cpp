/*
 * Drives an io_context one handler at a time until a spawned coroutine completes or a wall-clock
 * deadline passes. A hang or an escaped exception becomes a gtest failure.
 */
#include "tests/support/run_until_done.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

namespace vesk::test {

void RunUntilDone(boost::asio::io_context& io, boost::asio::awaitable<void> task,
                  std::chrono::milliseconds timeout) {
    bool done = false;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
        done = true;
        failure = e;
    });
    // A context that ran out of work is stopped; restart lets it run again, for example on a
    // second call.
    io.restart();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        io.run_one_until(deadline);
    }
    if (!done) {
        ADD_FAILURE() << "task did not finish within " << timeout.count() << " ms";
        return;
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "task threw: " << e.what();
        }
    }
}

}  // namespace vesk::test
