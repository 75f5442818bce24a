/*
 * Registers the udping plugin and implements its probe over one connected UDP socket. Each probe
 * sends a fresh random payload, then races a receive loop against a deadline counted from the
 * send. The loop waits for the identical datagram from the target. A run checks the target with
 * "53" as the default port and opens the socket once for all probes. A socket failure is reported
 * through the callback as a complete error. The run then streams a header and per-probe lines
 * through probeInTurn and ends with packet-loss and RTT statistics.
 */
#include "internal/plugin/agent/udping.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <random>
#include <vector>

#include "internal/dns/ip_address.hpp"
#include "internal/plugin/manager.hpp"
#include "internal/utils/asio.hpp"

namespace vesk::plugin::agent {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::udp;

// Runs once during static initialisation so "udping" is registered before GetManager builds its
// plugins.
[[maybe_unused]] const bool kRegistered = [] {
    RegisterAgentPlugin("udping", [] { return std::make_shared<UDPingPlugin>(); });
    return true;
}();

// 65536 bytes holds any UDP datagram whole, so a longer reply cannot be cut down to a false
// payload match.
constexpr std::size_t kReceiveBufferSize = 65536;

// Receives until the echo of payload from target arrives (true) or receiving fails (false).
// Datagrams from anyone else, and late echoes of earlier probes, are dropped.
asio::awaitable<bool> receiveEcho(udp::socket& conn, udp::endpoint target,
                                  const std::string& payload) {
    // Allocated once per probe and reused by every loop iteration.
    std::vector<char> buffer(kReceiveBufferSize);
    while (true) {
        udp::endpoint sender;
        auto [ec, n] = co_await conn.async_receive_from(asio::buffer(buffer), sender, kAsTuple);
        if (ec) {
            co_return false;
        }
        // A late echo of an earlier probe carries a different random payload, so it fails the
        // first test and the loop keeps waiting. The address test applies dns::Unmapped to both
        // sides before comparing.
        if (std::string_view(buffer.data(), n) == payload &&
            dns::Unmapped(sender.address()) == dns::Unmapped(target.address()) &&
            sender.port() == target.port()) {
            co_return true;
        }
    }
}

// Connecting fixes the peer, so async_send needs no endpoint. Connect is skipped when open failed,
// so the "dial udp" error wraps whichever step failed first.
Result<udp::socket> openSocket(asio::any_io_executor executor, const udp::endpoint& target) {
    udp::socket conn(executor);
    boost::system::error_code ec;
    conn.open(target.protocol(), ec);
    if (!ec) {
        conn.connect(target, ec);
    }
    if (ec) {
        return Error::FromCode(fmt::format("dial udp {}", fmt::streamed(target)), ec);
    }
    return conn;
}

}  // namespace

Result<HostPort> parseUDPTarget(std::string_view target) {
    return splitProbeTarget(target);
}

std::string randomString(std::size_t length) {
    static constexpr std::string_view kAlphabet =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // Runs share this generator; they all live on the agent's one thread.
    static std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    // The string is built at full length and then overwritten in place; a length of 0 gives an
    // empty string.
    std::string text(length, '\0');
    for (auto& c : text) {
        c = kAlphabet[pick(generator)];
    }
    return text;
}

asio::awaitable<ProbeOutcome> udpPingOnce(udp::socket& conn, udp::endpoint target,
                                          std::size_t payloadLen, std::chrono::milliseconds wait) {
    // A fresh payload per probe is what lets receiveEcho tell this probe's echo from a late one.
    auto payload = randomString(payloadLen);
    auto start = std::chrono::steady_clock::now();
    auto [sendEc, sent] = co_await conn.async_send(asio::buffer(payload), kAsTuple);
    if (sendEc) {
        co_return ProbeOutcome{};
    }
    // The deadline is absolute from start, which is taken before the send, so sending time counts
    // against the wait: with wait 1000 ms and a send taking 5 ms, 995 ms remain for the echo.
    asio::steady_timer deadline(co_await asio::this_coro::executor, start + wait);
    // The probe succeeds only when receiveEcho finishes first and returns true; the loser of the
    // race is cancelled.
    auto first = co_await (receiveEcho(conn, target, payload) || deadline.async_wait(kAsTuple));
    if (first.index() == 0 && std::get<0>(first)) {
        co_return ProbeOutcome{elapsedMs(start), true};
    }
    // A timeout already ends at the deadline; a receive error (such as the system's report
    // of an unreachable port) ends the probe at once.
    co_return ProbeOutcome{};
}

std::string udpStatisticsBlock(const udpStatistics& stats) {
    auto s = stats.getStats();
    std::string text = "\n--- ping statistics ---\n";
    if (s.sent > 0) {
        // Multiplies in double before dividing: 4 sent and 1 responded gives 3 * 100 / 4 = "75.00%
        // packet loss".
        double lossPercent = static_cast<double>(s.sent - s.responded) * 100 / s.sent;
        fmt::format_to(std::back_inserter(text),
                       "{} packets transmitted, {} received, {:.2f}% packet loss\n", s.sent,
                       s.responded, lossPercent);
    }
    // The RTT line's order is min, avg, max, unlike the TCP block's min, max, avg.
    if (s.responded > 0) {
        fmt::format_to(std::back_inserter(text), "rtt min/avg/max = {:.2f}/{:.2f}/{:.2f} ms\n",
                       s.min, s.avg, s.max);
    }
    return text;
}

asio::awaitable<Result<void>> UDPingPlugin::run(std::string target, StreamingCallback callback) {
    auto checked = checkProbeTarget(target, parseUDPTarget, "53", callback);
    if (!checked) {
        co_return std::move(checked).error();
    }
    const auto& host = checked->host;
    // The same endpoint is used to connect the socket and to match echoes in receiveEcho.
    udp::endpoint peer(checked->address, checked->port);
    // A socket failure happens before any output was streamed, so the run both reports it as a
    // complete error and returns it.
    auto conn = openSocket(co_await asio::this_coro::executor, peer);
    if (!conn) {
        callback(fmt::format("Failed to create UDP connection: {}\n", conn.error().Message()), true,
                 true);
        co_return std::move(conn).error();
    }

    std::string output = fmt::format("UDPping {} [{}] via port {} with {} bytes of payload\n", host,
                                     checked->Label(), checked->portText, kUDPPayloadLength);
    callback(output, false, false);

    // Every probe shares this one socket; stray or stale datagrams are filtered by payload and
    // sender.
    auto probe = [&] { return udpPingOnce(*conn, peer, kUDPPayloadLength, timeout); };
    auto line = [&](int seq, const ProbeOutcome& outcome) {
        return outcome.success ? fmt::format("Reply from {} seq={} time={:.2f} ms\n", host, seq,
                                             outcome.elapsedMs)
                               : std::string("Request timed out\n");
    };
    auto stats = co_await probeInTurn(output, callback, probe, line);
    // Without statistics the run ends with Ok and sends no statistics block or final complete
    // report of its own.
    if (!stats) {
        co_return Ok();
    }
    output += udpStatisticsBlock(*stats);
    callback(output, false, true);
    co_return Ok();
}

std::string UDPingPlugin::GetDescription() const {
    return "UDP round trip to an echo service at an address and port (four probes)";
}

}  // namespace vesk::plugin::agent
