#include "internal/dns/result_queue.hpp"

#include "internal/utils/asio.hpp"

namespace vesk::dns {

void ResultQueue::Push(Result<AddressList> result) {
    results.push_back(std::move(result));
    // Ends the waiter's sleep early; with nobody waiting this does nothing.
    wakeUp.cancel();
}

asio::awaitable<std::optional<Result<AddressList>>> ResultQueue::Pop(Deadline deadline) {
    if (results.empty()) {
        wakeUp.expires_at(deadline);
        co_await wakeUp.async_wait(kAsTuple);
    }
    if (results.empty()) {
        co_return std::nullopt;
    }
    auto next = std::move(results.front());
    results.pop_front();
    co_return next;
}

}  // namespace vesk::dns
