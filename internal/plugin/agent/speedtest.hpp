#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "internal/plugin/agent/download_server.hpp"
#include "internal/plugin/agent/port_manager.hpp"
#include "internal/plugin/agent/rate_limiter.hpp"
#include "internal/plugin/plugin.hpp"
#include "internal/utils/asio.hpp"

namespace vesk::plugin::agent {

inline constexpr auto kIperfServerLimit = std::chrono::seconds(120);

struct SpeedTestOptions {
    std::string iperfProgram = "iperf3";
    int basePort = kIperfBasePort;
    int portCount = kIperfPortCount;
    // How long one run's iperf3 server waits for its one test.
    std::chrono::steady_clock::duration serverLimit = kIperfServerLimit;
    uint16_t downloadPort = kDownloadPort;
    RateLimiter::Now clock = RateLimiter::Clock::now;
    TrustedProxies trustedProxies;
};

// The "speedtest" plugin: each run starts a one-shot iperf3 server on a port of its own for at
// most serverLimit and tells the user how to reach it; the first run also starts the download
// endpoint, which then serves for the rest of the process. The target is ignored. One shared
// instance serves every run, on the agent's one thread.
class SpeedTestPlugin : public PluginWithID, public std::enable_shared_from_this<SpeedTestPlugin> {
public:
    explicit SpeedTestPlugin(SpeedTestOptions options = {});

    asio::awaitable<Result<std::string>> Execute(std::string target) override;
    // Reports the instructions, then "iperf3 server stopped\n" when the server has served its
    // test or its time ran out; errors end the run through the callback and are returned too.
    asio::awaitable<Result<void>> ExecuteStreamingWithID(std::string target, std::string commandID,
                                                         StreamingCallback callback) override;
    std::string GetDescription() const override;
    std::string GetName() const override { return "speedtest"; }
    bool GetIgnoreTarget() const { return true; }
    int GetMaximumQueue() const { return options.portCount; }

    // The download endpoint's port: the one bound once it listens, else the configured one.
    uint16_t DownloadPort() const;

private:
    void startHTTPServer(asio::any_io_executor executor);
    std::string getTestIP() const;

    SpeedTestOptions options;
    PortManager portManager;
    std::shared_ptr<DownloadServer> httpServer;
    bool httpStarted = false;
    std::shared_ptr<RateLimiter> rateLimiter;
};

// The user instructions of a run whose iperf3 server listens on testIP:port.
std::string speedTestInstructions(std::string_view testIP, int port, int downloadPort);

}  // namespace vesk::plugin::agent
