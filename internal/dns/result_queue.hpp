#pragma once

#include <chrono>
#include <deque>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "internal/dns/ip_address.hpp"
#include "internal/utils/error.hpp"

namespace vesk::dns {

using Deadline = std::chrono::steady_clock::time_point;

// Results of tasks running side by side, handed to one waiting task in order of arrival.
// It has room for any number of results, so a task that finishes after the waiter has given
// up never waits: shared by std::shared_ptr, its result simply goes away with the queue.
// Used on one executor only.
class ResultQueue {
public:
    explicit ResultQueue(boost::asio::any_io_executor executor) : wakeUp(std::move(executor)) {}

    void Push(Result<AddressList> result);

    // The next result, or nullopt when the deadline passes before one arrives. One waiter
    // at a time.
    boost::asio::awaitable<std::optional<Result<AddressList>>> Pop(Deadline deadline);

private:
    std::deque<Result<AddressList>> results;
    boost::asio::steady_timer wakeUp;
};

}  // namespace vesk::dns
