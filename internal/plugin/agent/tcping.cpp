/*
 * Registers the tcping plugin at static initialisation and implements its probe, which races a TCP
 * connect against a deadline timer and keeps only the elapsed time and whether the connect won
 * without error. A run checks the target with "80" as the default port and streams a header. It
 * hands a probe factory and a line formatter to probeInTurn, then appends a statistics block built
 * from the counters it returns. Each callback gets the whole output accumulated so far.
 */
#include "internal/plugin/agent/tcping.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "internal/plugin/manager.hpp"
#include "internal/utils/asio.hpp"

namespace vesk::plugin::agent {
namespace {

using namespace asio::experimental::awaitable_operators;

// The lambda runs once during static initialisation, so "tcping" is in the agent registry before
// GetManager builds its plugins; the bool only carries that call.
[[maybe_unused]] const bool kRegistered = [] {
    RegisterAgentPlugin("tcping", [] { return std::make_shared<TCPingPlugin>(); });
    return true;
}();

// Hands the connect's error code back as a value instead of throwing, so it can race the timer in
// an || expression; an empty code means the handshake completed.
asio::awaitable<boost::system::error_code> connectTo(asio::ip::tcp::socket& socket,
                                                     asio::ip::tcp::endpoint endpoint) {
    auto [ec] = co_await socket.async_connect(endpoint, kAsTuple);
    co_return ec;
}

}  // namespace

Result<HostPort> parseTCPTarget(std::string_view target) {
    return splitProbeTarget(target);
}

asio::awaitable<ProbeOutcome> tcpPingOnce(asio::ip::address address, std::uint16_t port,
                                          std::chrono::milliseconds timeout) {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(executor);
    asio::steady_timer deadline(executor, timeout);
    auto start = std::chrono::steady_clock::now();
    // The || operator resolves with whichever operation finishes first and cancels the other;
    // variant index 0 is the connect and index 1 is the timer.
    auto first = co_await (connectTo(socket, {address, port}) || deadline.async_wait(kAsTuple));
    double elapsed = elapsedMs(start);
    // Success needs both that the connect finished first and that its code is empty; a refused
    // connection ends the race early but counts as failed, with its time still measured.
    bool connected = first.index() == 0 && !std::get<0>(first);
    // The socket closes as it goes out of scope: the probe only times the handshake.
    co_return ProbeOutcome{elapsed, connected};
}

std::string tcpStatisticsBlock(std::string_view host, std::string_view port,
                               const tcpStatistics& stats) {
    auto s = stats.getStats();
    auto text = fmt::format("\n--- TCP ping statistics for {} port {} ---\n", host, port);
    if (s.sent > 0) {
        // Loss is taken over sent probes: with 4 sent and 3 responded, 1 / 4 * 100 gives "25.0%
        // loss"; the sent > 0 guard keeps the division defined.
        double lossRate = static_cast<double>(s.sent - s.responded) / s.sent * 100;
        fmt::format_to(std::back_inserter(text),
                       "Sent = {}, Received = {}, Lost = {} ({:.1f}% loss)\n", s.sent, s.responded,
                       s.sent - s.responded, lossRate);
        if (s.responded > 0) {
            fmt::format_to(std::back_inserter(text),
                           "RTT: min = {:.2f}ms, max = {:.2f}ms, avg = {:.2f}ms\n", s.min, s.max,
                           s.avg);
        }
    }
    return text;
}

asio::awaitable<Result<void>> TCPingPlugin::run(std::string target, StreamingCallback callback) {
    auto checked = checkProbeTarget(target, parseTCPTarget, "80", callback);
    if (!checked) {
        co_return std::move(checked).error();
    }
    const auto& host = checked->host;
    const auto& port = checked->portText;

    std::string output = fmt::format("TCPing {} [{}] port {}\n", host, checked->Label(), port);
    callback(output, false, false);

    // The lambdas capture by reference, which holds because probeInTurn is awaited within this
    // frame.
    auto probe = [&] { return tcpPingOnce(checked->address, checked->port, timeout); };
    auto line = [&](int seq, const ProbeOutcome& outcome) {
        return outcome.success
                   ? fmt::format("Response from {}:{} seq={} time={:.2f}ms\n", host, port, seq,
                                 outcome.elapsedMs)
                   : fmt::format("TCP connection failed {}:{}: seq={} timeout\n", host, port, seq);
    };
    auto stats = co_await probeInTurn(output, callback, probe, line);
    // When probeInTurn yields no statistics, the run ends here with Ok and sends no statistics
    // block or final complete callback of its own.
    if (!stats) {
        co_return Ok();
    }
    output += tcpStatisticsBlock(host, port, *stats);
    // The last report sets isComplete and carries the header, every probe line and the statistics.
    callback(output, false, true);
    co_return Ok();
}

std::string TCPingPlugin::GetDescription() const {
    return "TCP connection time to an address and port (four probes)";
}

}  // namespace vesk::plugin::agent
