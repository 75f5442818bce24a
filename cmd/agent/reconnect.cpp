#include "cmd/agent/reconnect.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "internal/logger/global.hpp"
#include "internal/utils/asio.hpp"

namespace vesk::cmd {

using logger::Errorf;
using logger::Infof;

asio::awaitable<void> RunReconnectLoop(ConnectFunction connect, ReconnectDelays delays) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    // The pauses are fixed on purpose: the server expects agents back promptly, and an agent
    // that gives up would leave its host unmonitored.
    while (true) {
        auto result = co_await connect();
        if (!result) {
            Errorf("Connection failed: {}", result.error());
            Infof("Retrying in 10 seconds...");
            pause.expires_after(delays.afterFailure);
        } else {
            Infof("Connection closed, retrying in 5 seconds...");
            pause.expires_after(delays.afterClose);
        }
        co_await pause.async_wait(kAsTuple);
    }
}

}  // namespace vesk::cmd
