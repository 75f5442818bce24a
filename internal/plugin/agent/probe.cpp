/*
 * Checks probe targets and runs the probe loop. checkProbeTarget takes the host and port from a
 * splitter, checks the port and then the address literal, and reports each refusal through the
 * callback before returning it as an error. probeInTurn makes the probes one at a time, feeding
 * each outcome to a ProbeStatistics and appending its line to a caller-owned output that is
 * streamed whole.
 */
#include "internal/plugin/agent/probe.hpp"

#include "internal/dns/ip_address.hpp"
#include "internal/utils/asio.hpp"
#include "internal/utils/strings.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <charconv>
#include <system_error>

namespace vesk::plugin::agent {
namespace {

// A decimal port, optionally signed, in 1..65535; leading zeros are fine.
bool parsePort(std::string_view text, std::uint16_t& port) {
    // '+5' becomes '5', while '+-5' and a lone '+' keep the sign, so from_chars rejects them.
    if (text.size() > 1 && text.front() == '+' && text[1] != '-') {
        text.remove_prefix(1);
    }
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Parsed as long long so that '70000' or '-1' fail the range test rather than wrap; '0080'
    // gives 80.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value < 1 ||
        value > 65535) {
        return false;
    }
    port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace

Result<HostPort> splitProbeTarget(std::string_view target) {
    target = utils::TrimSpace(target);
    if (target.starts_with('[')) {
        // The last ']:' splits '[::1]:443' into host '::1' and port '443'; empty parts here are
        // left to the port and address checks.
        auto close = target.rfind("]:");
        if (close == std::string_view::npos) {
            return Error("invalid IPv6 format");
        }
        return HostPort{std::string(target.substr(1, close - 1)),
                        std::string(target.substr(close + 2))};
    }
    auto colon = target.rfind(':');
    if (colon == std::string_view::npos) {
        return Error("missing port number");
    }
    // More than one colon means a bare IPv6 literal such as '::1:80', whose port cannot be told
    // apart from the address.
    if (target.find(':') != colon) {
        return Error("IPv6 address must be enclosed in brackets [host]:port");
    }
    auto host = target.substr(0, colon);
    auto port = target.substr(colon + 1);
    if (host.empty() || port.empty()) {
        return Error("empty host or port");
    }
    return HostPort{std::string(host), std::string(port)};
}

Result<ProbeTarget> checkProbeTarget(std::string_view target,
                                     Result<HostPort> (*split)(std::string_view),
                                     std::string_view examplePort,
                                     const StreamingCallback& callback) {
    auto parts = split(target);
    if (!parts) {
        callback(fmt::format("Invalid target format: {}\nExpected format: IP:port (e.g., "
                             "192.168.1.1:{})\n",
                             parts.error().Message(), examplePort),
                 true, true);
        return std::move(parts).error();
    }
    ProbeTarget checked;
    checked.host = std::move(parts->host);
    checked.portText = std::move(parts->port);
    // The port is checked before the address, so a target wrong in both reports only the port.
    if (!parsePort(checked.portText, checked.port)) {
        callback("Invalid port number. Port must be between 1 and 65535\n", true, true);
        return Error(fmt::format("invalid port: {}", checked.portText));
    }
    boost::system::error_code ec;
    // Only literals pass: no name lookup is done, so a hostname fails here.
    checked.address = boost::asio::ip::make_address(checked.host, ec);
    if (ec) {
        callback("Invalid IP address. Target must be a resolved IP address, not a domain name.\n",
                 true, true);
        return Error(fmt::format("invalid IP address: {}", checked.host));
    }
    // An IPv4-mapped address is an IPv4 target: label it so and reach it over IPv4.
    checked.address = dns::Unmapped(checked.address);
    return checked;
}

// Every call counts as sent, and only successes touch the times. Replies of 12, 8 and 15 ms give
// min 8, max 15 and total 35.
void ProbeStatistics::update(double elapsed, bool success) {
    sentCount++;
    if (!success) {
        return;
    }
    respondedCount++;
    totalTime += elapsed;
    // The first reply seeds both bounds; otherwise the zero defaults would stay the minimum.
    if (respondedCount == 1) {
        minTime = elapsed;
        maxTime = elapsed;
    } else if (elapsed < minTime) {
        minTime = elapsed;
    } else if (elapsed > maxTime) {
        maxTime = elapsed;
    }
}

ProbeSummary ProbeStatistics::getStats() const {
    // With no reply every figure is 0; with the replies above, avg is 35 / 3 ≈ 11.67.
    double avg = respondedCount > 0 ? totalTime / static_cast<double>(respondedCount) : 0;
    return {sentCount, respondedCount, minTime, maxTime, avg};
}

double elapsedMs(std::chrono::steady_clock::time_point start) {
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    return static_cast<double>(micros.count()) / 1000;
}

asio::awaitable<std::optional<ProbeStatistics>> ProbePlugin::probeInTurn(
    std::string& output, const StreamingCallback& callback,
    std::function<asio::awaitable<ProbeOutcome>()> probe,
    std::function<std::string(int seq, const ProbeOutcome&)> line) {
    // Cancellation is polled rather than thrown, so the interrupt text can follow the output so
    // far.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto cancellation = co_await asio::this_coro::cancellation_state;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    ProbeStatistics stats;
    for (int seq = 0; seq < kProbeCount; ++seq) {
        if (cancellation.cancelled() != asio::cancellation_type::none) {
            output += "\nOperation interrupted\n";
            callback(output, false, true);
            co_return std::nullopt;
        }
        auto outcome = co_await probe();
        stats.update(outcome.elapsedMs, outcome.success);
        output += line(seq, outcome);
        // The whole output so far is streamed each time, not just the new line.
        callback(output, false, false);
        // Four probes take three pauses. kAsTuple turns a cancelled wait into a return, and the
        // next turn then reports the interruption.
        if (seq + 1 < kProbeCount && cancellation.cancelled() == asio::cancellation_type::none) {
            pause.expires_after(interval);
            co_await pause.async_wait(kAsTuple);
        }
    }
    co_return stats;
}

asio::awaitable<Result<std::string>> ProbePlugin::Execute(std::string target) {
    std::string last;
    // Each streamed text replaces the one before; probe output is cumulative, so the final one
    // holds the whole run.
    auto keepLast = [&last](const std::string& text, bool, bool) { last = text; };
    auto result = co_await ExecuteStreaming(std::move(target), keepLast);
    if (!result) {
        co_return std::move(result).error();
    }
    co_return last;
}

asio::awaitable<Result<void>> ProbePlugin::ExecuteStreamingWithID(std::string target,
                                                                  std::string /*commandID*/,
                                                                  StreamingCallback callback) {
    if (!callback) {
        // A no-op replaces a missing callback so that run and the target checks can call it
        // unconditionally.
        callback = [](const std::string&, bool, bool) {};
    }
    // The run gets a coroutine of its own so that it can notice cancellation without
    // changing how cancellation behaves in its caller's coroutine.
    auto executor = co_await asio::this_coro::executor;
    co_return co_await asio::co_spawn(executor, run(std::move(target), std::move(callback)),
                                      kUseAwaitable);
}

}  // namespace vesk::plugin::agent
