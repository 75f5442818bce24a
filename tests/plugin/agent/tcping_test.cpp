/*
 * Tests TCPingPlugin on loopback. Each run is driven to its end by RunPlugin under RunUntilDone on
 * the fixture's io_context, and its callbacks are kept by a Recorder. A normal run gives six
 * growing texts: the header, one line per probe for four probes, and the statistics. Its final
 * text is compared with the expected output after MaskTimes has replaced the measured times. The
 * last two tests check that runs overlap on one io_context and that cancelling a run ends it with
 * an interrupt line.
 */
#include "internal/plugin/agent/tcping.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "internal/utils/asio.hpp"
#include "tests/plugin/agent/recorder.hpp"
#include "tests/support/run_until_done.hpp"

namespace vesk::plugin::agent {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using namespace std::chrono_literals;
using test::Recorder;
using test::RunPlugin;

// A port on the loopback address that refuses connections: bound once, then released.
std::uint16_t closedPort(asio::io_context& io, const asio::ip::address& address) {
    tcp::acceptor acceptor(io, {address, 0});
    return acceptor.local_endpoint().port();
}

// Both opening and binding to ::1 must succeed; IPv6 cases are skipped on hosts where they do not.
bool loopbackV6Available(asio::io_context& io) {
    boost::system::error_code ec;
    tcp::acceptor acceptor(io);
    acceptor.open(tcp::v6(), ec);
    if (!ec) {
        acceptor.bind({asio::ip::address_v6::loopback(), 0}, ec);
    }
    return !ec;
}

class TCPingTest : public ::testing::Test {
protected:
    asio::io_context io;
    // Short pauses keep the suite fast; the deadline stays generous for a loaded machine.
    TCPingPlugin plugin{20ms, 1000ms};
};

// The kernel completes handshakes for a listening socket on its own, so the listener never
// needs to accept for the probes to succeed.
TEST_F(TCPingTest, ReportsFourAnsweredProbesAndStatistics) {
    struct Case {
        std::string_view listen;
        std::string_view target;  // "{}" is the port
        std::string_view host;
        std::string_view label;
    };
    // The first target has spaces around it, which the plugin must ignore. The IPv4-mapped address
    // is reported as IPv4 but written back in the form the target gave.
    const Case cases[] = {
        {"127.0.0.1", "  127.0.0.1:{} ", "127.0.0.1", "IPv4"},
        {"127.0.0.1", "[::ffff:127.0.0.1]:{}", "::ffff:127.0.0.1", "IPv4"},
        {"::1", "[::1]:{}", "::1", "IPv6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto address = asio::ip::make_address(c.listen);
        if (address.is_v6() && !loopbackV6Available(io)) {
            continue;
        }
        tcp::acceptor listener(io, {address, 0});
        auto port = std::to_string(listener.local_endpoint().port());
        Recorder recorder;
        std::optional<Result<void>> result;
        // fmt::runtime is needed because the format string comes from the table, not from a
        // literal.
        vesk::test::RunUntilDone(io, RunPlugin(plugin, fmt::format(fmt::runtime(c.target), port),
                                               "id", recorder.Callback(), result));
        ASSERT_TRUE(result && result->has_value());
        test::ExpectGrowingOutput(recorder, 6);
        std::string want = fmt::format("TCPing {} [{}] port {}\n", c.host, c.label, port);
        for (int seq = 0; seq < 4; ++seq) {
            want += fmt::format("Response from {}:{} seq={} time=Tms\n", c.host, port, seq);
        }
        want += fmt::format(
            "\n--- TCP ping statistics for {} port {} ---\n"
            "Sent = 4, Received = 4, Lost = 0 (0.0% loss)\n"
            "RTT: min = Tms, max = Tms, avg = Tms\n",
            c.host, port);
        // MaskTimes turns a time such as "0.12ms" into "T", so each probe line reads "time=Tms"
        // whatever the real round trip was.
        EXPECT_EQ(test::MaskTimes(recorder.Last().text), want);
    }
}

// Nothing listens on the port, so all four probes fail. They are reported with "timeout" in the
// text, and with no answers the statistics have no RTT line.
TEST_F(TCPingTest, ReportsRefusedProbesAsFailed) {
    auto port = std::to_string(closedPort(io, asio::ip::address_v4::loopback()));
    Recorder recorder;
    std::optional<Result<void>> result;
    vesk::test::RunUntilDone(
        io, RunPlugin(plugin, "127.0.0.1:" + port, "id", recorder.Callback(), result));
    ASSERT_TRUE(result && result->has_value());
    test::ExpectGrowingOutput(recorder, 6);
    std::string want = fmt::format("TCPing 127.0.0.1 [IPv4] port {}\n", port);
    for (int seq = 0; seq < 4; ++seq) {
        want += fmt::format("TCP connection failed 127.0.0.1:{}: seq={} timeout\n", port, seq);
    }
    want += fmt::format(
        "\n--- TCP ping statistics for 127.0.0.1 port {} ---\n"
        "Sent = 4, Received = 0, Lost = 4 (100.0% loss)\n",
        port);
    EXPECT_EQ(recorder.Last().text, want);
}

// The && operator runs both plugin runs at once on the same executor and finishes when both have
// finished.
asio::awaitable<void> runBoth(TCPingPlugin& plugin, std::string target, Recorder& a, Recorder& b) {
    std::optional<Result<void>> ra;
    std::optional<Result<void>> rb;
    co_await (RunPlugin(plugin, target, "a", a.Callback(), ra) &&
              RunPlugin(plugin, target, "b", b.Callback(), rb));
}

// Pauses are timers on the shared io_context, so two runs overlap instead of queueing.
TEST_F(TCPingTest, RunsDoNotStallEachOther) {
    // 300 ms pauses make queued runs easy to tell from overlapping ones by the elapsed time.
    TCPingPlugin slow{300ms, 1000ms};
    tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
    auto target = fmt::format("127.0.0.1:{}", listener.local_endpoint().port());
    Recorder a;
    Recorder b;
    auto start = std::chrono::steady_clock::now();
    vesk::test::RunUntilDone(io, runBoth(slow, target, a, b));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(a.Last().isComplete);
    EXPECT_TRUE(b.Last().isComplete);
    // One run pauses 3 x 300 ms; two runs in a row would need 1800 ms.
    EXPECT_LT(took, 1500ms);
}

// The || operator ends when the first side finishes and cancels the other, so the timer cuts the
// run short after the given time.
asio::awaitable<void> runThenCancel(TCPingPlugin& plugin, std::string target, Recorder& recorder,
                                    std::chrono::milliseconds after) {
    std::optional<Result<void>> result;
    asio::steady_timer timer(co_await asio::this_coro::executor, after);
    co_await (RunPlugin(plugin, target, "id", recorder.Callback(), result) ||
              timer.async_wait(kUseAwaitable));
}

TEST_F(TCPingTest, CancelledRunEndsBeforeItsNextProbe) {
    // The refused first probe fails at once, and the 400 ms pause that follows is still running at
    // 150 ms, so the cancel lands there.
    TCPingPlugin slow{400ms, 1000ms};
    auto port = std::to_string(closedPort(io, asio::ip::address_v4::loopback()));
    Recorder recorder;
    // Cancelled during the first pause.
    vesk::test::RunUntilDone(io, runThenCancel(slow, "127.0.0.1:" + port, recorder, 150ms));
    // Three calls: the header, the failed probe seq=0, and a complete text ending in "Operation
    // interrupted" instead of statistics.
    test::ExpectGrowingOutput(recorder, 3);
    EXPECT_EQ(recorder.Last().text,
              fmt::format("TCPing 127.0.0.1 [IPv4] port {}\n"
                          "TCP connection failed 127.0.0.1:{}: seq=0 timeout\n"
                          "\nOperation interrupted\n",
                          port, port));
}

}  // namespace
}  // namespace vesk::plugin::agent
