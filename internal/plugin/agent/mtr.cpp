#include "internal/plugin/agent/mtr.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>

#include "internal/plugin/agent/mtr_table.hpp"
#include "internal/plugin/manager.hpp"
#include "internal/utils/asio.hpp"
#include "internal/utils/process.hpp"
#include "internal/utils/scope_exit.hpp"

namespace vesk::plugin::agent {
namespace {

[[maybe_unused]] const bool kRegistered = [] {
    RegisterAgentPlugin("mtr", [] { return std::make_shared<MTRPlugin>(); });
    return true;
}();

// mtr's raw lines are short; a longer one means the output is not mtr's, and reading stops.
constexpr std::size_t kMaxLineLength = 64 * 1024;

utils::SpawnOptions mtrInvocation(std::string target) {
    return {.program = "mtr",
            .args = {"--raw", "-c", "10", std::move(target)},
            .captureOutput = true,
            .discardStderr = true};
}

bool isCancelled(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

// Reads mtr's output line by line and sends the whole table after each line. Ends at the
// end of the output, on a read error, or when the run is cancelled.
asio::awaitable<void> readRawLines(utils::Process& process, MTRResult& result,
                                   const StreamingCallback& callback) {
    auto cancellation = co_await asio::this_coro::cancellation_state;
    std::string buffer;
    while (true) {
        auto [ec, n] = co_await asio::async_read_until(
            process.Stdout(), asio::dynamic_buffer(buffer, kMaxLineLength), '\n', kAsTuple);
        std::string line;
        if (!ec) {
            line = buffer.substr(0, n - 1);
            buffer.erase(0, n);
        } else if (ec == asio::error::eof && !buffer.empty()) {
            line = std::exchange(buffer, {});
        } else {
            break;
        }
        if (isCancelled(cancellation)) {
            break;
        }
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        processRawLine(result, line);
        callback(formatMTRResult(result), false, false);
    }
    // A child still writing gets a broken pipe instead of blocking on a pipe nobody reads.
    boost::system::error_code ignored;
    process.Stdout().close(ignored);
}

// Streams the tables of a started mtr and reports how the run ended. The callback is never
// called after the run's last call: the final table is rendered only once the reader has
// seen the end of the output.
asio::awaitable<Result<void>> streamMTR(std::shared_ptr<utils::Process> process, std::string target,
                                        StreamingCallback callback) {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto cancellation = co_await asio::this_coro::cancellation_state;
    MTRResult result{.Target = std::move(target), .Hops = {}};
    co_await readRawLines(*process, result, callback);
    utils::ExitStatus status;
    if (!isCancelled(cancellation)) {
        status = co_await process->Wait();
    }
    if (isCancelled(cancellation)) {
        (void)process->Kill();
        callback("MTR execution cancelled", false, true);
        co_return Ok();
    }
    if (!status.Success()) {
        // Also the way a stop ends the run: the manager killed the process.
        co_return Error(fmt::format("mtr command failed: {}", status.Text()));
    }
    // The closing call carries the final table: the bridge sends every text in "replace" mode,
    // so an empty closing text would blank the result on the server.
    callback(formatMTRResult(result), false, true);
    co_return Ok();
}

}  // namespace

asio::awaitable<Result<std::string>> MTRPlugin::Execute(std::string target) {
    std::string last;
    auto keepTable = [&last](const std::string& text, bool, bool) {
        if (!text.empty()) {
            last = text;
        }
    };
    auto result = co_await ExecuteStreaming(std::move(target), keepTable);
    if (!result) {
        co_return std::move(result).error();
    }
    co_return last;
}

asio::awaitable<Result<void>> MTRPlugin::ExecuteStreamingWithID(std::string target,
                                                                std::string commandID,
                                                                StreamingCallback callback) {
    if (!callback) {
        callback = [](const std::string&, bool, bool) {};
    }
    // mtr would take a leading "-" as one of its own options.
    if (target.starts_with('-')) {
        callback("Invalid target", true, true);
        co_return Error("invalid target");
    }
    auto process = std::make_shared<utils::Process>(co_await asio::this_coro::executor);
    auto& manager = GetManager();
    manager.RegisterActiveCommand(commandID, process);
    ScopeExit unregister{[&] { manager.UnregisterActiveCommand(commandID); }};
    co_return co_await runStreamingMTRWithContext(process, std::move(target), std::move(callback));
}

asio::awaitable<Result<void>> MTRPlugin::ExecuteStreaming(std::string target,
                                                          StreamingCallback callback) {
    if (!callback) {
        callback = [](const std::string&, bool, bool) {};
    }
    co_return co_await runStreamingMTR(std::move(target), std::move(callback));
}

asio::awaitable<Result<void>> MTRPlugin::runStreamingMTR(std::string target,
                                                         StreamingCallback callback) {
    auto cleaned = SanitizeTarget(target);
    if (cleaned.empty() || cleaned.starts_with('-')) {
        callback("Invalid target", true, true);
        co_return Error("invalid target");
    }
    if (!IsCommandAvailable("mtr")) {
        callback("MTR command not found on system", true, true);
        co_return Error("mtr command not found on system");
    }
    auto process = std::make_shared<utils::Process>(co_await asio::this_coro::executor);
    co_return co_await runStreamingMTRWithContext(process, std::move(cleaned), std::move(callback));
}

asio::awaitable<Result<void>> MTRPlugin::runStreamingMTRWithContext(
    std::shared_ptr<utils::Process> process, std::string target, StreamingCallback callback) {
    auto started = process->Start(mtrInvocation(target));
    if (!started) {
        co_return Error::Wrap("failed to start mtr command", std::move(started).error());
    }
    // The run continues on a coroutine of its own, so that it can notice cancellation
    // without changing how cancellation behaves in its caller's coroutine.
    auto executor = co_await asio::this_coro::executor;
    co_return co_await asio::co_spawn(
        executor, streamMTR(std::move(process), std::move(target), std::move(callback)),
        kUseAwaitable);
}

std::string MTRPlugin::GetDescription() const {
    return "Route and per-hop latency statistics with mtr (ten probes per hop)";
}

}  // namespace vesk::plugin::agent
