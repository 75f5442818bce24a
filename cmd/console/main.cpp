/*
 * Starts the console: it parses flags, loads the password and starts a server tied to a shared
 * hub. It logs the page and agent addresses from the bound endpoint, then runs one io_context
 * until SIGINT or SIGTERM stops both the server and the loop. Any failure before the loop prints
 * one prefixed line to stderr and exits with status 1.
 */
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "internal/console/hub.hpp"
#include "internal/console/options.hpp"
#include "internal/console/server.hpp"
#include "internal/logger/global.hpp"
#include "internal/utils/asio.hpp"

using namespace vesk;

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto commandLine = console::ParseCommandLine(argc > 0 ? argv[0] : "vesk-console", args);
    if (commandLine.exitStatus >= 0) {
        std::fputs(commandLine.diagnostics.c_str(), stderr);
        return commandLine.exitStatus;
    }
    const auto& options = commandLine.options;
    // The password is loaded before logging or networking starts, so when it is missing the
    // process ends with nothing bound.
    auto password = console::LoadPassword(options);
    if (!password) {
        std::fputs(fmt::format("vesk-console: {}\n", password.error()).c_str(), stderr);
        return 1;
    }
    logger::SetGlobalLevelFromString(options.logLevel);
    // Writes to a vanished peer must fail as errors, not end the process.
    ::signal(SIGPIPE, SIG_IGN);

    asio::io_context io;
    auto hub = std::make_shared<console::Hub>(console::RandomRunIDPrefix());
    auto server = console::Server::Start(io.get_executor(),
                                         {.listenAddress = options.listenAddress,
                                          .port = options.port,
                                          .password = std::move(password).value()},
                                         hub);
    if (!server) {
        std::fputs(fmt::format("vesk-console: {}\n", server.error()).c_str(), stderr);
        return 1;
    }
    // The endpoint is read back from the running server, not from the options, so the logged
    // addresses show what was actually bound.
    auto endpoint = (*server)->LocalEndpoint();
    std::string hostPort = console::HostPortText(endpoint.address().to_string(), endpoint.port());
    logger::Infof("Console page at http://{}/", hostPort);
    logger::Infof("Agents connect to ws://{}{}", hostPort, console::kAgentPath);

    asio::signal_set stopSignals(io, SIGINT, SIGTERM);
    // References to server and io stay valid because both live in main until run returns; io.stop
    // makes run return even if work is still pending.
    stopSignals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) {
            return;
        }
        logger::Infof("Shutting down console...");
        (*server)->Stop();
        io.stop();
    });
    io.run();
    return 0;
}
