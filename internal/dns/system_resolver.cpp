#include "internal/dns/system_resolver.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "internal/logger/global.hpp"
#include "internal/utils/asio.hpp"

namespace vesk::dns {

namespace {

asio::awaitable<void> lookUp(std::shared_ptr<ResultQueue> queue, std::string host) {
    // Asio runs getaddrinfo on its own helper thread and completes this wait back on our
    // executor, so the event loop never blocks on the operating system. A getaddrinfo call
    // cannot be interrupted once started; the waiting side gives up at its deadline instead
    // and this task finishes on its own when the call returns.
    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, entries] = co_await resolver.async_resolve(host, "", kAsTuple);
    if (ec) {
        queue->Push(Error::FromCode(fmt::format("lookup {}", host), ec));
        co_return;
    }
    AddressList addresses;
    for (const auto& entry : entries) {
        auto address = entry.endpoint().address();
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
            addresses.push_back(address);
        }
    }
    if (addresses.empty()) {
        queue->Push(Error(fmt::format("lookup {}: no such host", host)));
        co_return;
    }
    queue->Push(std::move(addresses));
}

}  // namespace

asio::awaitable<Result<AddressList>> SystemResolve(std::string host, Deadline deadline) {
    auto executor = co_await asio::this_coro::executor;
    auto queue = std::make_shared<ResultQueue>(executor);
    logger::SpawnLogged(executor, lookUp(queue, std::move(host)), "system resolver lookup");
    auto result = co_await queue->Pop(deadline);
    if (!result) {
        co_return Error(kDeadlineExceeded);
    }
    co_return std::move(*result);
}

}  // namespace vesk::dns
