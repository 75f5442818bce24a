#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>

namespace vesk::test {

// Waits until the condition holds, looking again after each step. For state that other
// coroutines change without a signal to await; RunUntilDone bounds the wait.
inline boost::asio::awaitable<void> WaitFor(
    std::function<bool()> condition,
    std::chrono::milliseconds step = std::chrono::milliseconds(1)) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!condition()) {
        timer.expires_after(step);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

}  // namespace vesk::test
