/*
 * Runs the GeekBench 6 tool as a child process for the "geekbench6" agent plugin and turns its
 * output into a summary. executeInternal refuses while isRunning is set, checks that the tool
 * exists, and registers the process under the command ID so the manager can reach it. It then
 * picks the streaming path when a callback is given and the plain path otherwise. Both paths start
 * the tool through toolSpawn and runToEnd, which collects standard output while draining standard
 * error, and only then waits for the exit status. A parsed summary is stored in lastResult, and
 * later busy and initial messages repeat it.
 */
#include "internal/plugin/agent/geekbench6.hpp"

#include <array>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "internal/logger/global.hpp"
#include "internal/plugin/manager.hpp"
#include "internal/utils/process.hpp"
#include "internal/utils/scope_exit.hpp"

namespace vesk::plugin::agent {
namespace {

using namespace asio::experimental::awaitable_operators;

// Runs during static initialization; the factory returns one function-local static instance, so
// isRunning and lastResult are shared by every request.
const bool registered = [] {
    RegisterAgentPlugin("geekbench6", [] {
        static auto instance = std::make_shared<GeekBench6Plugin>();
        return instance;
    });
    return true;
}();

constexpr std::string_view kBusyNotice =
    "This command has reached its execution limit. Please try again later.\n";
constexpr std::string_view kInitialMessage =
    "We are processing your request, please wait for about 3 minutes...\n";
constexpr std::string_view kCompletionMessage =
    "Your request has completed, thank you for using our service.\n";
constexpr std::string_view kUnparsed =
    "GeekBench 6 execution completed but failed to parse results";

// The match is case-sensitive and may fall anywhere in the line: "Running AES-XTS" counts, but
// "running" alone does not.
bool isProgressLine(std::string_view line) {
    for (std::string_view word : {"Running", "Benchmark", "Score"}) {
        if (line.find(word) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

// Collects the tool's output line by line and reports progress lines through the callback, if
// any. An over-long line ends the collection, but reading goes on to the end so that the tool
// is never held up by a full pipe.
asio::awaitable<void> collectOutput(asio::readable_pipe& pipe, std::string& output,
                                    const StreamingCallback& callback) {
    // Each read is appended to partial, and every complete line in it is taken. For example,
    // "ab\ncd" yields "ab" and keeps "cd" until a later read brings its newline.
    std::array<char, 16384> chunk;
    std::string partial;
    bool collecting = true;
    auto takeLine = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        output.append(line);
        output += '\n';
        if (callback && isProgressLine(line)) {
            callback(fmt::format("Progress: {}", line), false, false);
        }
    };
    while (true) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(chunk), kAsTuple);
        if (collecting && n > 0) {
            partial.append(chunk.data(), n);
            size_t start = 0;
            for (size_t newline; (newline = partial.find('\n', start)) != std::string::npos;
                 start = newline + 1) {
                // The length is checked before takeLine, so an over-long line is never appended,
                // while earlier lines from the same read already were.
                if (newline - start > kGeekBench6MaxLine) {
                    collecting = false;
                    break;
                }
                takeLine(std::string_view(partial).substr(start, newline - start));
            }
            // Only the unfinished tail is kept; if it passes the limit without a newline,
            // collection also stops.
            partial.erase(0, start);
            if (partial.size() > kGeekBench6MaxLine) {
                collecting = false;
            }
            if (!collecting) {
                logger::Warnf(
                    "GeekBench 6 printed a line longer than {} bytes; ignoring the rest "
                    "of its output",
                    kGeekBench6MaxLine);
                // Swapping with an empty string frees partial's capacity, which may exceed 64 KiB,
                // since it is never needed again.
                std::string().swap(partial);
            }
        }
        // The error is checked only after the data is used, because a read may return bytes
        // together with an error such as end of file.
        if (ec) {
            break;
        }
    }
    // Output that does not end in a newline still has its last line taken, unless collection was
    // stopped.
    if (collecting && !partial.empty()) {
        takeLine(partial);
    }
}

// Bytes are dropped until the pipe reports any error, normally end of file.
asio::awaitable<void> discardOutput(asio::readable_pipe& pipe) {
    std::array<char, 4096> chunk;
    while (true) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(chunk), kAsTuple);
        if (ec) {
            co_return;
        }
    }
}

utils::SpawnOptions toolSpawn(const std::string& toolPath) {
    // The tool starts worker processes of its own; a group of its own lets a stop kill them
    // too, so that nobody is left holding the output pipe open.
    return utils::SpawnOptions{
        .program = toolPath,
        .args = {"--single-core", "--no-upload"},
        .ownProcessGroup = true,
        .captureOutput = true,
    };
}

// Runs the started tool to its end: the output is collected first, then the exit status, so
// every progress callback comes before the caller's final one.
asio::awaitable<utils::ExitStatus> runToEnd(std::shared_ptr<utils::Process> process,
                                            std::string& output,
                                            const StreamingCallback& callback) {
    // Standard error is not shown, but it is read so the tool never blocks writing to it.
    co_await (collectOutput(process->Stdout(), output, callback) &&
              discardOutput(process->Stderr()));
    // The wait starts only after both readers have ended, so no progress callback can follow the
    // caller's final one.
    co_return co_await process->Wait();
}

}  // namespace

GeekBench6Plugin::GeekBench6Plugin(std::string toolPath) : toolPath(std::move(toolPath)) {}

std::string GeekBench6Plugin::GetDescription() const {
    return "Runs the GeekBench 6 single-core CPU benchmark";
}

std::string GeekBench6Plugin::busyNotice() const {
    std::string notice(kBusyNotice);
    if (lastResult) {
        notice += formatLastResult(*lastResult);
    }
    return notice;
}

// The decision carries the busy notice, which includes the last summary when there is one.
QueueDecision GeekBench6Plugin::CheckQueueLimit() {
    if (isRunning) {
        return {false, busyNotice()};
    }
    return {true, ""};
}

asio::awaitable<Result<std::string>> GeekBench6Plugin::executeInternal(StreamingCallback callback,
                                                                       std::string commandID) {
    // Holding self keeps the shared instance alive across suspensions, so the clean-up lambdas
    // that capture this stay valid.
    auto self = shared_from_this();  // the run's clean-up clears our running mark
    // With a callback, the busy notice is sent as the final non-error message and the result is an
    // empty string. Without one, the notice itself is the successful result.
    if (isRunning) {
        auto notice = busyNotice();
        if (callback) {
            callback(notice, false, true);
            co_return std::string();
        }
        co_return notice;
    }
    isRunning = true;
    // Clears the flag on every exit from the coroutine, including error returns.
    ScopeExit notRunning{[this] { isRunning = false; }};

    if (!IsCommandAvailable(toolPath)) {
        auto error = Error(fmt::format("geekbench6 not found at {}", toolPath));
        if (callback) {
            callback(error.Message(), true, true);
        }
        co_return error;
    }
    if (callback) {
        std::string initial(kInitialMessage);
        if (lastResult) {
            initial += formatLastResult(*lastResult);
        }
        callback(initial, false, false);
    }

    // The process is created before it is started so that it can first be registered with the
    // manager under commandID.
    auto process = std::make_shared<utils::Process>(co_await asio::this_coro::executor);
    if (!commandID.empty()) {
        GetManager().RegisterActiveCommand(commandID, process);
    }
    // Declared after notRunning, so it runs first; commandID lives in the coroutine frame until
    // then, which makes the reference capture valid.
    ScopeExit unregister{[&commandID] {
        if (!commandID.empty()) {
            GetManager().UnregisterActiveCommand(commandID);
        }
    }};
    if (callback) {
        co_return co_await executeStreaming(std::move(process), std::move(callback));
    }
    co_return co_await executeNonStreaming(std::move(process));
}

asio::awaitable<Result<std::string>> GeekBench6Plugin::executeStreaming(
    std::shared_ptr<utils::Process> process, StreamingCallback callback) {
    // The pipes are made by Start, so a pipe failure is reported as a start failure.
    if (auto started = process->Start(toolSpawn(toolPath)); !started) {
        // A start failure is sent as the final error message and also returned.
        callback(fmt::format("Failed to start GeekBench 6: {}", started.error().Message()), true,
                 true);
        co_return std::move(started).error();
    }

    std::string outputBuffer;
    outputBuffer.reserve(4096);
    auto status = co_await runToEnd(process, outputBuffer, callback);
    // An unsuccessful status is reported through the callback as an error, using its Text as the
    // message.
    if (!status.Success()) {
        auto error = Error(status.Text());
        callback(fmt::format("GeekBench 6 execution failed: {}", error.Message()), true, true);
        co_return error;
    }

    std::string completion(kCompletionMessage);
    // Only a parsed run replaces lastResult. An unparsed one keeps the previous summary, and its
    // completion text ends with kUnparsed without being marked as an error.
    if (auto result = parseGeekBench6Output(outputBuffer)) {
        lastResult = *result;
        completion += formatLatestResult(*result);
    } else {
        completion += kUnparsed;
    }
    callback(completion, false, true);
    // The text has already reached the callback, so the returned string is empty.
    co_return std::string();
}

asio::awaitable<Result<std::string>> GeekBench6Plugin::executeNonStreaming(
    std::shared_ptr<utils::Process> process) {
    if (auto started = process->Start(toolSpawn(toolPath)); !started) {
        co_return Error::Wrap("geekbench6 execution failed", std::move(started).error());
    }
    std::string output;
    // An empty callback makes collectOutput skip progress reporting.
    const StreamingCallback noProgress;
    auto status = co_await runToEnd(process, output, noProgress);
    if (!status.Success()) {
        co_return Error::Wrap("geekbench6 execution failed", Error(status.Text()));
    }
    auto result = parseGeekBench6Output(output);
    // Unparsed output is still a success: the fixed notice is returned and lastResult stays as it
    // was.
    if (!result) {
        co_return std::string(kUnparsed);
    }
    lastResult = *result;
    co_return formatResult(*result);
}

asio::awaitable<Result<void>> GeekBench6Plugin::ExecuteStreamingWithID(std::string /*target*/,
                                                                       std::string commandID,
                                                                       StreamingCallback callback) {
    // The streaming path's text is discarded; only an error is passed on.
    auto result = co_await executeInternal(std::move(callback), std::move(commandID));
    if (!result) {
        co_return std::move(result).error();
    }
    co_return Ok();
}


asio::awaitable<Result<std::string>> GeekBench6Plugin::Execute(std::string /*target*/) {
    // A null callback selects the non-streaming path, and the empty command ID means nothing is
    // registered with the manager.
    co_return co_await executeInternal(nullptr, "");
}

}  // namespace vesk::plugin::agent
