#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/plugin/agent/probe.hpp"
#include "internal/plugin/plugin.hpp"
#include "internal/utils/error.hpp"

namespace vesk::plugin::agent {

inline constexpr std::size_t kUDPPayloadLength = 64;

// Measures the round trip of a datagram to a UDP echo service: four probes over one
// connected socket, one interval apart, each waiting up to the timeout for its own random
// payload to come back from the target's address and port. Stateless; runs share nothing
// but the random generator. A run cancelled through its coroutine's cancellation slot ends
// before its next probe with "Operation interrupted".
class UDPingPlugin : public ProbePlugin {
public:
    explicit UDPingPlugin(std::chrono::milliseconds interval = kProbeInterval,
                          std::chrono::milliseconds timeout = kProbeTimeout)
        : ProbePlugin(interval, timeout) {}

    std::string GetDescription() const override;
    std::string GetName() const override { return "udping"; }

    bool GetIgnoreTarget() const { return false; }
    std::int64_t GetMaximumQueue() const { return 0; }

private:
    boost::asio::awaitable<Result<void>> run(std::string target,
                                             StreamingCallback callback) override;
};

using udpStatistics = ProbeStatistics;

// Splits "IPv4:port" or "[IPv6]:port"; see splitProbeTarget.
Result<HostPort> parseUDPTarget(std::string_view target);

// length characters drawn uniformly from [a-zA-Z0-9] by a process-wide, non-cryptographic
// generator seeded unpredictably at start.
std::string randomString(std::size_t length);

// Sends one fresh payload on the connected socket and waits for the identical datagram from
// target. A probe that times out returns at its deadline; any other failure (an unreachable
// port reported by the system, a send error) returns at once.
boost::asio::awaitable<ProbeOutcome> udpPingOnce(boost::asio::ip::udp::socket& conn,
                                                 boost::asio::ip::udp::endpoint target,
                                                 std::size_t payloadLen,
                                                 std::chrono::milliseconds wait);

// "\n--- ping statistics ---\n" and the counters.
std::string udpStatisticsBlock(const udpStatistics& stats);

}  // namespace vesk::plugin::agent
