/*
 * Starts the agent process: it parses flags and exits early on a flag result or a version request,
 * then loads the configuration. It then runs a reconnect loop on one io_context until SIGINT or
 * SIGTERM ends the process through _exit. Main and the client share the configuration as a
 * read-only object, and the loop's connect function shares the client.
 */
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "cmd/agent/command_line.hpp"
#include "cmd/agent/reconnect.hpp"
#include "internal/agent/client.hpp"
#include "internal/config/config.hpp"
#include "internal/logger/global.hpp"
#include "internal/plugin/manager.hpp"
#include "internal/utils/version.hpp"

using namespace vesk;

namespace {

// Gives the local wall-clock time as year/month/day hour:minute:second; it prefixes only the
// config-load error written to stderr.
std::string localTimestamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", local.tm_year + 1900,
                       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto commandLine = cmd::ParseCommandLine(argc > 0 ? argv[0] : "vesk-agent", args);
    if (commandLine.exitStatus >= 0) {
        std::fputs(commandLine.diagnostics.c_str(), stderr);
        return commandLine.exitStatus;
    }

    // This is checked before the configuration is loaded, so -version works even without a
    // readable config file.
    if (commandLine.options.showVersion) {
        auto report = utils::GetVersionInfoWithPlugins(plugin::GetRegisteredPlugins());
        std::fputs(fmt::format("{} Agent\n{}\n", "VESK Master", report).c_str(), stdout);
        return 0;
    }

    auto loaded = config::LoadAgentConfig(commandLine.options.configPath);
    if (!loaded) {
        std::fputs(fmt::format("{} Failed to load agent configuration: {}\n", localTimestamp(),
                               loaded.error())
                       .c_str(),
                   stderr);
        return 1;
    }
    // Moved into a shared pointer to const and handed to the client below; nothing changes it
    // after loading.
    auto cfg = std::make_shared<const config::AgentConfig>(std::move(loaded).value());

    logger::SetGlobalLevelFromString(cfg->Log.LogLevel);
    logger::Infof("Starting VESK Agent: {}", cfg->Agent.Name);
    logger::Infof("Server: {}:{}", cfg->Server.Host, cfg->Server.Port);
    logger::Infof("Loaded {} allowed commands", cfg->Commands.size());

    // Writes to a vanished peer must fail as errors, not end the process.
    ::signal(SIGPIPE, SIG_IGN);

    asio::io_context io;
    auto client = agent::NewClientWithConfig(io.get_executor(), cfg);

    asio::signal_set stopSignals(io, SIGINT, SIGTERM);
    stopSignals.async_wait([](const boost::system::error_code& ec, int) {
        if (ec) {
            return;
        }
        logger::Infof("Shutting down agent...");
        // The process ends here and now: connections are not closed politely and running
        // commands are left alone, so there is nothing to wind down.
        ::_exit(0);
    });

    // Capturing the shared client keeps it alive for as long as the loop holds this function.
    auto connect = [client]() { return client->ConnectToServer(); };
    logger::SpawnLogged(io.get_executor(), cmd::RunReconnectLoop(connect), "reconnect loop");
    // This returns only once all pending work ends, and the reconnect loop does not finish by
    // itself, so shutdown normally goes through the signal handler.
    io.run();
    return 0;
}
