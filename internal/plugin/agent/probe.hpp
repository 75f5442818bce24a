#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/plugin/plugin.hpp"
#include "internal/utils/error.hpp"

// What the TCP and UDP probes share: the target syntax, its checks and the run's counters.
namespace vesk::plugin::agent {

inline constexpr int kProbeCount = 4;
inline constexpr std::chrono::milliseconds kProbeInterval{1000};
inline constexpr std::chrono::milliseconds kProbeTimeout{1000};

struct HostPort {
    std::string host;  // without brackets
    std::string port;  // as written
};

// Splits "IPv4:port" or "[IPv6]:port" (white space around it allowed). Fails with
// "invalid IPv6 format", "missing port number",
// "IPv6 address must be enclosed in brackets [host]:port" or "empty host or port".
Result<HostPort> splitProbeTarget(std::string_view target);

// A checked target: an address literal and a port in 1..65535.
struct ProbeTarget {
    std::string host;      // as written, without brackets
    std::string portText;  // as written
    std::uint16_t port = 0;
    boost::asio::ip::address address;  // IPv4-mapped addresses are given as IPv4

    // "IPv4" or "IPv6".
    std::string_view Label() const { return address.is_v4() ? "IPv4" : "IPv6"; }
};

// Splits and checks a probe target. Each refusal is reported through the callback with the
// user's text (its example naming examplePort) and returned as an error.
Result<ProbeTarget> checkProbeTarget(std::string_view target,
                                     Result<HostPort> (*split)(std::string_view),
                                     std::string_view examplePort,
                                     const StreamingCallback& callback);

struct ProbeSummary {
    std::int64_t sent = 0;
    std::int64_t responded = 0;
    double min = 0;
    double max = 0;
    double avg = 0;
};

// The counters of one probe run. Times are milliseconds. Used by the run's own coroutine
// only, so it holds no lock.
class ProbeStatistics {
public:
    void update(double elapsed, bool success);
    ProbeSummary getStats() const;

private:
    std::int64_t sentCount = 0;
    std::int64_t respondedCount = 0;
    double minTime = 0;
    double maxTime = 0;
    double totalTime = 0;
};

// What one probe found.
struct ProbeOutcome {
    double elapsedMs = 0;  // meaningful only on success
    bool success = false;
};

// The entry points of a probe plugin: both streaming calls run the probe on a coroutine of
// its own, and Execute keeps its final text. The command id is not used: there is no process
// to stop.
class ProbePlugin : public PluginWithID {
public:
    // The final output, or the run's error.
    boost::asio::awaitable<Result<std::string>> Execute(std::string target) override;
    boost::asio::awaitable<Result<void>> ExecuteStreamingWithID(
        std::string target, std::string commandID, StreamingCallback callback) override;

protected:
    ProbePlugin(std::chrono::milliseconds interval, std::chrono::milliseconds timeout)
        : interval(interval), timeout(timeout) {}

    virtual boost::asio::awaitable<Result<void>> run(std::string target,
                                                     StreamingCallback callback) = 0;

    // Makes kProbeCount probes one interval apart, adding the line each one gives to `output`
    // and streaming it. A run cancelled through its coroutine's cancellation slot ends before
    // its next probe with "Operation interrupted" as its final text, and returns nothing.
    boost::asio::awaitable<std::optional<ProbeStatistics>> probeInTurn(
        std::string& output, const StreamingCallback& callback,
        std::function<boost::asio::awaitable<ProbeOutcome>()> probe,
        std::function<std::string(int seq, const ProbeOutcome&)> line);

    const std::chrono::milliseconds interval;
    const std::chrono::milliseconds timeout;
};

// Elapsed time in milliseconds with microsecond resolution (whole microseconds, truncated).
double elapsedMs(std::chrono::steady_clock::time_point start);

}  // namespace vesk::plugin::agent
