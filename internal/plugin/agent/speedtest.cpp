/*
 * Offers a bandwidth test. Each run takes a port from the plugin's PortManager and starts a
 * one-shot iperf3 server on it; on first use it also starts an HTTP download server that shares
 * the plugin's RateLimiter. The run streams instructions, then races iperf3 against
 * options.serverLimit and kills it if time runs out. One instance serves every run, so the ports,
 * the server and the limiter carry over between runs, and ScopeExit guards free the port and
 * unregister the command on every exit.
 */
#include "internal/plugin/agent/speedtest.hpp"

#include <cstdio>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "internal/logger/global.hpp"
#include "internal/plugin/manager.hpp"
#include "internal/utils/process.hpp"
#include "internal/utils/scope_exit.hpp"

namespace vesk::plugin::agent {
namespace {

using namespace asio::experimental::awaitable_operators;

// Runs at static initialisation; the function-local static makes every factory call return the
// same instance.
const bool registered = [] {
    RegisterAgentPlugin("speedtest", [] {
        static auto instance = std::make_shared<SpeedTestPlugin>(
            SpeedTestOptions{.trustedProxies = TrustedProxiesFromEnvironment()});
        return instance;
    });
    return true;
}();

}  // namespace

std::string speedTestInstructions(std::string_view testIP, int port, int downloadPort) {
    return fmt::format(
        "iperf3 server will be available at {0}:{1}\n"
        "iperf3 -c {0} -p {1}              # TCP download\n"
        "iperf3 -c {0} -p {1} -R           # TCP upload\n"
        "iperf3 -c {0} -p {1} -u -b 100M   # UDP test\n\n"
        "WARNING: iperf3 server will shutdown after 120 seconds if no connections\n\n"
        "HTTP download test will be available at http://{0}:{2}/download\n\n"
        "NOTE: HTTP test will be limited to 128MB per download, and you can only perform 2 "
        "tests per IP within 10 minutes\n",
        testIP, port, downloadPort);
}

// Members read this->options because the parameter was moved from, which needs options declared
// before portManager and rateLimiter.
SpeedTestPlugin::SpeedTestPlugin(SpeedTestOptions options)
    : options(std::move(options)),
      portManager(this->options.basePort, this->options.portCount),
      rateLimiter(std::make_shared<RateLimiter>(this->options.clock)) {}

std::string SpeedTestPlugin::GetDescription() const {
    return "Starts a one-shot iperf3 server and offers an HTTP download for bandwidth tests";
}

// The configured port is shown while no server runs, for example after a failed start.
uint16_t SpeedTestPlugin::DownloadPort() const {
    if (httpServer) {
        return httpServer->Port();
    }
    return options.downloadPort;
}

void SpeedTestPlugin::startHTTPServer(asio::any_io_executor executor) {
    if (httpStarted) {
        return;
    }
    // Started once, whatever happens: a port taken by another program is reported once and
    // not retried until the agent restarts.
    httpStarted = true;
    auto server =
        DownloadServer::Start(executor, rateLimiter,
                              DownloadServerOptions{.port = options.downloadPort,
                                                    .trustedProxies = options.trustedProxies});
    // A failed start only prints; the run goes on and DownloadPort falls back to the configured
    // port.
    if (!server) {
        fmt::print("HTTP server error: {}\n", server.error().Message());
        std::fflush(stdout);
        return;
    }
    httpServer = std::move(server).value();
}

std::string SpeedTestPlugin::getTestIP() const {
    auto config = GetManager().GetConfig();
    if (config && !config->Agent.Details.TestIP.empty()) {
        return config->Agent.Details.TestIP;
    }
    return "127.0.0.1";
}

asio::awaitable<Result<void>> SpeedTestPlugin::ExecuteStreamingWithID(std::string /*target*/,
                                                                      std::string commandID,
                                                                      StreamingCallback callback) {
    auto self = shared_from_this();  // the run's clean-up touches our port table
    auto executor = co_await asio::this_coro::executor;
    startHTTPServer(executor);

    auto port = portManager.AllocatePort();
    // Reported to the user, yet returned as success.
    if (!port) {
        // Sharing a port would only make the second iperf3 fail to listen; say so plainly.
        callback("No free port for an iperf3 server, please try again later\n", true, true);
        co_return Ok();
    }
    // Guards run in reverse order on every exit: the command is unregistered first, then the port
    // is freed.
    ScopeExit releasePort{[this, p = *port] { portManager.ReleasePort(p); }};

    auto testIP = getTestIP();
    callback(speedTestInstructions(testIP, *port, DownloadPort()), false, false);

    asio::steady_timer limit(executor, options.serverLimit);
    auto process = std::make_shared<utils::Process>(executor);
    // Registered before Start so that the manager holds the process from its first moment;
    // Execute's empty id skips this.
    if (!commandID.empty()) {
        GetManager().RegisterActiveCommand(commandID, process);
    }
    ScopeExit unregister{[&commandID] {
        if (!commandID.empty()) {
            GetManager().UnregisterActiveCommand(commandID);
        }
    }};

    // -1 makes iperf3 exit after serving one client.
    auto started = process->Start(utils::SpawnOptions{
        .program = options.iperfProgram,
        .args = {"-s", "-p", std::to_string(*port), "-1"},
        .captureOutput = false,
    });
    if (!started) {
        callback(fmt::format("Failed to start iperf3 server: {}\n", started.error().Message()),
                 true, true);
        co_return std::move(started).error();
    }

    // The || operator ends with whichever finishes first and cancels the other; index 0 holds the
    // exit status, index 1 the timer.
    auto first = co_await (process->Wait() || limit.async_wait(kAsTuple));
    if (first.index() == 1) {
        // Nobody came within the limit. The kill can only fail if iperf3 ended just now.
        (void)process->Kill();
        co_await process->Wait();
    } else if (auto status = std::get<0>(first); !status.Success()) {
        auto error = Error(status.Text());
        callback(fmt::format("iperf3 server error: {}\n", error.Message()), true, true);
        co_return error;
    }
    callback("iperf3 server stopped\n", false, true);
    co_return Ok();
}

asio::awaitable<Result<std::string>> SpeedTestPlugin::Execute(std::string target) {
    std::string last;
    StreamingCallback keep = [&last](const std::string& output, bool, bool) { last = output; };
    // With no id nothing is registered. The text kept is the last streamed one, 'iperf3 server
    // stopped' on success, not the instructions.
    auto result = co_await ExecuteStreamingWithID(std::move(target), "", std::move(keep));
    if (!result) {
        co_return std::move(result).error();
    }
    co_return last;
}

}  // namespace vesk::plugin::agent
