#pragma once

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "internal/utils/asio.hpp"

namespace vesk::utils {

// Wakes every coroutine waiting on it. Carries no state: waiters check their condition before
// and after waiting, which is race-free because all of them run on one thread.
class Event {
public:
    // The timer never expires; Notify cancels the waits, which wakes them.
    explicit Event(asio::any_io_executor executor)
        : timer(executor, std::chrono::steady_clock::time_point::max()) {}

    void Notify() { timer.cancel(); }

    asio::awaitable<void> Wait() {
        co_await timer.async_wait(kAsTuple);
    }

private:
    asio::steady_timer timer;
};

}  // namespace vesk::utils
