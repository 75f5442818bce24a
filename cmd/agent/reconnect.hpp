#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "internal/utils/error.hpp"

namespace vesk::cmd {

// One connection from dial to end: an error when it failed before or during the handshake,
// success when a connection that completed its handshake has ended.
using ConnectFunction = std::function<boost::asio::awaitable<Result<void>>()>;

struct ReconnectDelays {
    std::chrono::milliseconds afterFailure{10'000};
    std::chrono::milliseconds afterClose{5'000};
};

// Keeps the agent connected for the life of the process: connects at once, and again after
// a fixed pause, forever. Never returns.
boost::asio::awaitable<void> RunReconnectLoop(ConnectFunction connect, ReconnectDelays delays = {});

}  // namespace vesk::cmd
