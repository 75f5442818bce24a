#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/plugin/agent/probe.hpp"
#include "internal/plugin/plugin.hpp"
#include "internal/utils/error.hpp"

namespace vesk::plugin::agent {

// Measures TCP connection set-up to an address literal and port: four connection attempts,
// one interval apart, each limited to the timeout, one line per attempt and a statistics
// block. Stateless; runs share nothing. A run cancelled through its coroutine's
// cancellation slot ends before its next probe with "Operation interrupted".
class TCPingPlugin : public ProbePlugin {
public:
    explicit TCPingPlugin(std::chrono::milliseconds interval = kProbeInterval,
                          std::chrono::milliseconds timeout = kProbeTimeout)
        : ProbePlugin(interval, timeout) {}

    std::string GetDescription() const override;
    std::string GetName() const override { return "tcping"; }

    bool GetIgnoreTarget() const { return false; }
    std::int64_t GetMaximumQueue() const { return 0; }

private:
    boost::asio::awaitable<Result<void>> run(std::string target,
                                             StreamingCallback callback) override;
};

using tcpStatistics = ProbeStatistics;

// Splits "IPv4:port" or "[IPv6]:port"; see splitProbeTarget.
Result<HostPort> parseTCPTarget(std::string_view target);

// Opens one TCP connection and closes it at once; every failure (refused, unreachable,
// timeout, cancellation) is an unsuccessful outcome.
boost::asio::awaitable<ProbeOutcome> tcpPingOnce(boost::asio::ip::address address,
                                                 std::uint16_t port,
                                                 std::chrono::milliseconds timeout);

// "\n--- TCP ping statistics for <host> port <port> ---\n" and the counters.
std::string tcpStatisticsBlock(std::string_view host, std::string_view port,
                               const tcpStatistics& stats);

}  // namespace vesk::plugin::agent
