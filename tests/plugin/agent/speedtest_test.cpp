/*
 * Tests the agent's speed-test parts one at a time and then together: the pool that hands out
 * iperf3 server ports, the per-address limiter for HTTP downloads, the instruction text, the
 * plugin's registration, and whole plugin runs. Each run test starts a command with StartRun,
 * waits for its first callback (the instructions) and then for its end, and may stop it by command
 * ID with StopPluginCommand, which returns false once the run has unregistered. The server is
 * either real iperf3 on a loopback port or a script that only sleeps, so what ends a run is a
 * client test, a stop, the server limit or a failure to start. Runs end with two callbacks, except
 * a refused run, which has only one.
 */
#include "internal/plugin/agent/speedtest.hpp"

#include <array>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "internal/config/config.hpp"
#include "internal/plugin/agent/port_manager.hpp"
#include "internal/plugin/agent/rate_limiter.hpp"
#include "internal/plugin/manager.hpp"
#include "internal/utils/process.hpp"
#include "tests/plugin/agent/plugin_run.hpp"
#include "tests/support/run_until_done.hpp"

namespace vesk::plugin::agent {
namespace {

using namespace std::chrono_literals;
using test::PluginRun;
using test::StartRun;
using tcp = asio::ip::tcp;

// A pool of three ports from 15201 always gives the lowest free port, so 15201, once released,
// comes back ahead of 15203. When all three are taken the result is nullopt.
TEST(PortManager, HandsOutLowestFreePortAndRefusesWhenAllAreInUse) {
    PortManager ports(15201, 3);
    EXPECT_EQ(ports.AllocatePort(), 15201);
    EXPECT_EQ(ports.AllocatePort(), 15202);
    ports.ReleasePort(15201);
    EXPECT_EQ(ports.AllocatePort(), 15201);
    EXPECT_EQ(ports.AllocatePort(), 15203);
    EXPECT_EQ(ports.AllocatePort(), std::nullopt);
    ports.ReleasePort(15200);  // not ours: ignored
    // 15204 is one past the pool's last port, 15203, so releasing it frees nothing either and the
    // next allocation still fails.
    ports.ReleasePort(15204);
    EXPECT_EQ(ports.AllocatePort(), std::nullopt);
    ports.ReleasePort(15202);
    EXPECT_EQ(ports.AllocatePort(), 15202);
}

// With no arguments the pool is 15201 through 15300; ASSERT stops at the first wrong port instead
// of reporting up to a hundred failures.
TEST(PortManager, DefaultsToTheHundredPortsFrom15201) {
    PortManager ports;
    for (int want = 15201; want <= 15300; ++want) {
        ASSERT_EQ(ports.AllocatePort(), want);
    }
    EXPECT_EQ(ports.AllocatePort(), std::nullopt);
}

// The window is 600 s and holds two requests per address. Requests at 0 s and 10 s fill it, and 11
// s is refused. At 599 s the 0 s request still counts. At exactly 600 s it has left. The 600 s
// request plus the 10 s one fill the window again. At 1300 s the 600 s and 610 s requests are 700
// s and 690 s old and both gone.
TEST(RateLimiter, AllowsTwoPerAddressWithinTheWindowAndForgetsStrictlyAtTheCutoff) {
    auto t0 = RateLimiter::Clock::time_point{} + 1h;
    auto now = t0;
    // The limiter reads the time through this lambda, so each step moves time forward just by
    // assigning now.
    RateLimiter limiter([&now] { return now; });

    struct Step {
        std::chrono::seconds at;
        const char* address;
        bool want;
    };
    const Step steps[] = {
        {0s, "192.0.2.1", true},    {10s, "192.0.2.1", true},  {11s, "192.0.2.1", false},
        {11s, "192.0.2.2", true},  // other addresses have their own count
        {599s, "192.0.2.1", false}, {600s, "192.0.2.1", true},  // the first request left the window
                                                                // exactly now
        {600s, "192.0.2.1", false},                             // the refusals before did not count
        {610s, "192.0.2.1", true},                              // the second one left at 610
        {1300s, "192.0.2.1", true},
    };
    for (const auto& step : steps) {
        now = t0 + step.at;
        // All steps share one EXPECT line, so the trace tags a failure with the step's time and
        // address.
        SCOPED_TRACE(testing::Message() << step.at.count() << "s " << step.address);
        EXPECT_EQ(limiter.AllowRequest(step.address), step.want);
    }
}

// A hundred addresses make one request each. After 601 s every one of those requests is past the
// 600 s window. A single request from a new address must then leave only that address tracked, so
// stale entries are dropped while a request is handled.
TEST(RateLimiter, ForgetsAddressesWhoseRequestsAllLeftTheWindow) {
    auto now = RateLimiter::Clock::time_point{} + 1h;
    RateLimiter limiter([&now] { return now; });
    for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE(limiter.AllowRequest("198.51.100." + std::to_string(i)));
    }
    now += 601s;
    EXPECT_TRUE(limiter.AllowRequest("192.0.2.1"));
    EXPECT_EQ(limiter.TrackedAddresses(), 1u);
}

// The address and iperf3 port appear in the header and in each of the three client commands; the
// download port appears only in the URL.
TEST(SpeedTestInstructions, NameTheAddressAndPortsInEveryPlace) {
    EXPECT_EQ(speedTestInstructions("127.0.0.1", 15201, 8081),
              "iperf3 server will be available at 127.0.0.1:15201\n"
              "iperf3 -c 127.0.0.1 -p 15201              # TCP download\n"
              "iperf3 -c 127.0.0.1 -p 15201 -R           # TCP upload\n"
              "iperf3 -c 127.0.0.1 -p 15201 -u -b 100M   # UDP test\n\n"
              "WARNING: iperf3 server will shutdown after 120 seconds if no connections\n\n"
              "HTTP download test will be available at http://127.0.0.1:8081/download\n\n"
              "NOTE: HTTP test will be limited to 128MB per download, and you can only perform 2 "
              "tests per IP within 10 minutes\n");
}

// The plugin found in the global manager must take command IDs but not offer queue control.
// Registering the same pointer again must leave the lookup returning that same object.
TEST(SpeedTestPlugin, IsRegisteredAsOneSharedInstance) {
    auto plugin = GetManager().GetPlugin("speedtest");
    ASSERT_NE(plugin, nullptr);
    EXPECT_NE(dynamic_cast<PluginWithID*>(plugin.get()), nullptr);
    EXPECT_EQ(dynamic_cast<PluginWithQueueControl*>(plugin.get()), nullptr);
    EXPECT_EQ(plugin->GetName(), "speedtest");
    GetManager().Register(plugin);  // constructing again would give a second instance
    EXPECT_EQ(GetManager().GetPlugin("speedtest"), plugin);
}

// A port that was free a moment ago; good enough for a loopback test.
uint16_t freePort() {
    // Binding to port 0 lets the system pick a free port. The acceptor closes when the function
    // returns, so the port is only likely to stay free.
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

// Each test gets its own io_context, a temporary directory for scripts, its plugin and, where
// needed, the iperf3 port it chose. Members are destroyed in reverse order, so the plugin goes
// before the directory and the io_context.
struct SpeedTestPluginTest : testing::Test {
    // Runs without a server of its own: stands in for iperf3 until it is killed.
    std::string sleeper() { return dir.Script("fake-iperf3", "exec sleep 30\n"); }

    void makePlugin(SpeedTestOptions options) {
        options.downloadPort = 0;  // never the real 8081 in tests
        plugin = std::make_shared<SpeedTestPlugin>(std::move(options));
    }

    asio::io_context io;
    test::TempDir dir;
    std::shared_ptr<SpeedTestPlugin> plugin;
    uint16_t port = 0;
};

// The iperf3 server may not listen yet when the instructions arrive; the client retries.
asio::awaitable<utils::ExitStatus> runIperfClient(uint16_t port) {
    // Up to 50 attempts 100 ms apart give the server about five seconds, plus each client's own
    // run time, to start listening.
    auto executor = co_await asio::this_coro::executor;
    utils::ExitStatus status;
    for (int attempt = 0; attempt < 50; ++attempt) {
        utils::Process client(executor);
        auto started =
            client.Start({.program = "iperf3",
                          .args = {"-c", "127.0.0.1", "-p", std::to_string(port), "-t", "1"},
                          .captureOutput = false});
        // If iperf3 cannot be started at all, retrying is pointless, so this counts as a test
        // failure at once.
        if (!started) {
            ADD_FAILURE() << started.error().Message();
            co_return status;
        }
        status = co_await client.Wait();
        // Only a successful client returns early; any failed run is treated as the server not
        // listening yet.
        if (status.Success()) {
            co_return status;
        }
        asio::steady_timer pause(executor, 100ms);
        co_await pause.async_wait(kAsTuple);
    }
    // After 50 failures the last status is returned, so the caller can print its text.
    co_return status;
}

// Real iperf3 on a just-freed port with a pool of one. The client's one-second test must end the
// run as a normal stop with a successful result, and the single port must be usable again
// afterwards.
TEST_F(SpeedTestPluginTest, RealClientTestEndsTheRunAndFreesThePort) {
    port = freePort();
    makePlugin({.basePort = port, .portCount = 1});
    test::RunUntilDone(
        io,
        [](SpeedTestPluginTest* t) -> asio::awaitable<void> {
            // A coroutine lambda keeps its parameters in the coroutine frame but not its captures,
            // so the fixture comes in as an argument and its members are copied into locals.
            auto& io = t->io;
            auto plugin = t->plugin;
            auto port = t->port;
            auto run = StartRun(io.get_executor(), plugin, "iperf-client");
            co_await run->WaitForCalls(1);
            // The first callback is the instructions, built from the plugin's download port. They
            // are not complete, since the server is still waiting for a client.
            EXPECT_EQ(run->calls[0].output,
                      speedTestInstructions("127.0.0.1", port, plugin->DownloadPort()));
            EXPECT_FALSE(run->calls[0].isError);
            EXPECT_FALSE(run->calls[0].isComplete);

            auto client = co_await runIperfClient(port);
            EXPECT_TRUE(client.Success()) << client.Text();
            co_await run->WaitDone();
            // The coroutine forms of the assertions are used because plain ASSERT returns with a
            // return statement, which a coroutine cannot contain.
            CO_ASSERT_TRUE(run->calls.size() == 2);
            EXPECT_EQ(run->Last().output, "iperf3 server stopped\n");
            EXPECT_FALSE(run->Last().isError);
            EXPECT_TRUE(run->Last().isComplete);
            EXPECT_TRUE(run->result->has_value());
            EXPECT_FALSE(StopPluginCommand("iperf-client"));  // unregistered

            // The one port is free again: the next run gets it instead of a refusal.
            auto next = StartRun(io.get_executor(), plugin, "iperf-next");
            co_await next->WaitForCalls(1);
            EXPECT_FALSE(next->calls[0].isError);
            // The second run would otherwise keep its server up, so it is stopped before waiting
            // for its end.
            EXPECT_TRUE(StopPluginCommand("iperf-next"));
            co_await next->WaitDone();
        }(this),
        30s);
}

// Stopping a live iperf3 server kills it. The final callback must carry the signal text as an
// error, and the failed result must hold the same message without the prefix.
TEST_F(SpeedTestPluginTest, StopKillsTheServerAndEndsWithAnError) {
    port = freePort();
    makePlugin({.basePort = port, .portCount = 1});
    test::RunUntilDone(io, [](SpeedTestPluginTest* t) -> asio::awaitable<void> {
        auto& io = t->io;
        auto plugin = t->plugin;
        auto run = StartRun(io.get_executor(), plugin, "iperf-stop");
        co_await run->WaitForCalls(1);
        EXPECT_TRUE(StopPluginCommand("iperf-stop"));
        co_await run->WaitDone();
        CO_ASSERT_TRUE(run->calls.size() == 2);
        EXPECT_EQ(run->Last().output, "iperf3 server error: signal: killed\n");
        EXPECT_TRUE(run->Last().isError);
        EXPECT_TRUE(run->Last().isComplete);
        CO_ASSERT_FALSE(run->result->has_value());
        EXPECT_EQ(run->result->error().Message(), "signal: killed");
        EXPECT_FALSE(StopPluginCommand("iperf-stop"));
    }(this));
}

TEST_F(SpeedTestPluginTest, ServerThatCannotListenEndsWithItsExitStatus) {
    // iperf3 exits with status 1 when its port is taken.
    tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The pool's one port is held by the acceptor above, so iperf3 cannot bind it.
    makePlugin({.basePort = taken.local_endpoint().port(), .portCount = 1});
    test::RunUntilDone(io, [](SpeedTestPluginTest* t) -> asio::awaitable<void> {
        auto& io = t->io;
        auto plugin = t->plugin;
        auto run = StartRun(io.get_executor(), plugin, "iperf-taken");
        // The instructions come first as usual; only the final callback and the result are
        // checked.
        co_await run->WaitDone();
        EXPECT_EQ(run->Last().output, "iperf3 server error: exit status 1\n");
        EXPECT_TRUE(run->Last().isError);
        EXPECT_FALSE(run->result->has_value());
    }(this));
}

// The sleeper never exits on its own, so the 200 ms server limit is what ends the run. The test
// expects a normal stop and a successful result, not an error.
TEST_F(SpeedTestPluginTest, ServerLimitEndsTheRunNormally) {
    makePlugin({.iperfProgram = sleeper(), .serverLimit = 200ms});
    test::RunUntilDone(io, [](SpeedTestPluginTest* t) -> asio::awaitable<void> {
        auto& io = t->io;
        auto plugin = t->plugin;
        auto run = StartRun(io.get_executor(), plugin, "iperf-limit");
        co_await run->WaitDone();
        CO_ASSERT_TRUE(run->calls.size() == 2);
        EXPECT_EQ(run->Last().output, "iperf3 server stopped\n");
        EXPECT_FALSE(run->Last().isError);
        EXPECT_TRUE(run->Last().isComplete);
        EXPECT_TRUE(run->result->has_value());
        EXPECT_FALSE(StopPluginCommand("iperf-limit"));
    }(this));
}

// The pool has one port and basePort keeps its default, 15201. The second run still gets 15201
// instead of a refusal, which shows that the failed first run released its port.
TEST_F(SpeedTestPluginTest, MissingIperfIsReportedAndThePortFreed) {
    makePlugin({.iperfProgram = dir.Path("no-such-iperf3"), .portCount = 1});
    test::RunUntilDone(io, [](SpeedTestPluginTest* t) -> asio::awaitable<void> {
        auto& io = t->io;
        auto plugin = t->plugin;
        const std::array<std::string, 2> ids = {"iperf-missing-1", "iperf-missing-2"};
        for (const auto& id : ids) {
            auto run = StartRun(io.get_executor(), plugin, id);
            co_await run->WaitDone();
            CO_ASSERT_TRUE(run->calls.size() == 2);
            EXPECT_NE(run->calls[0].output.find("15201"), std::string::npos);  // not refused
            // Only the fixed prefix is checked, since the rest of the message comes from the
            // failed exec.
            EXPECT_TRUE(run->Last().output.starts_with("Failed to start iperf3 server: exec: "))
                << run->Last().output;
            EXPECT_TRUE(run->Last().output.ends_with("\n"));
            EXPECT_TRUE(run->Last().isError);
            EXPECT_TRUE(run->Last().isComplete);
            EXPECT_FALSE(run->result->has_value());
            EXPECT_FALSE(StopPluginCommand(id));
        }
    }(this));
}

TEST_F(SpeedTestPluginTest, PortsAreLowestFreeFirstAndRunsBeyondTheRangeAreRefused) {
    // Two ports from the default 15201 and a server that never exits, so each port stays held
    // until its run is stopped.
    makePlugin({.iperfProgram = sleeper(), .portCount = 2});
    test::RunUntilDone(io, [](SpeedTestPluginTest* t) -> asio::awaitable<void> {
        auto& io = t->io;
        auto plugin = t->plugin;
        auto ex = io.get_executor();
        // The first line of the instructions names the address and port the run was given.
        auto portOf = [](const PluginRun& run) {
            return run.calls.at(0).output.substr(0, run.calls.at(0).output.find('\n'));
        };
        auto first = StartRun(ex, plugin, "ports-1");
        co_await first->WaitForCalls(1);
        auto second = StartRun(ex, plugin, "ports-2");
        co_await second->WaitForCalls(1);
        EXPECT_EQ(portOf(*first), "iperf3 server will be available at 127.0.0.1:15201");
        EXPECT_EQ(portOf(*second), "iperf3 server will be available at 127.0.0.1:15202");

        // With both ports held, a third run is refused in a single callback that is both an error
        // and complete, and it is never registered.
        auto refused = StartRun(ex, plugin, "ports-3");
        co_await refused->WaitDone();
        CO_ASSERT_TRUE(refused->calls.size() == 1);
        EXPECT_EQ(refused->calls[0].output,
                  "No free port for an iperf3 server, please try again later\n");
        EXPECT_TRUE(refused->calls[0].isError);
        EXPECT_TRUE(refused->calls[0].isComplete);
        EXPECT_FALSE(StopPluginCommand("ports-3"));

        // Waiting for ports-1 to end before starting ports-4 makes sure 15201 is back in the pool,
        // so it is handed out again as the lowest free port.
        EXPECT_TRUE(StopPluginCommand("ports-1"));
        co_await first->WaitDone();
        auto third = StartRun(ex, plugin, "ports-4");
        co_await third->WaitForCalls(1);
        EXPECT_EQ(portOf(*third), "iperf3 server will be available at 127.0.0.1:15201");

        EXPECT_TRUE(StopPluginCommand("ports-2"));
        EXPECT_TRUE(StopPluginCommand("ports-4"));
        co_await second->WaitDone();
        co_await third->WaitDone();
    }(this));
}

TEST_F(SpeedTestPluginTest, InstructionsUseTheConfiguredTestAddress) {
    // The manager is global, so this test address reaches the plugin's instructions in place of
    // 127.0.0.1.
    auto config = std::make_shared<config::AgentConfig>();
    config->Agent.Details.TestIP = "192.0.2.10";
    GetManager().SetConfig(config);
    // A 1 ms server limit ends the run almost at once; only the instructions matter here.
    makePlugin({.iperfProgram = sleeper(), .serverLimit = 1ms});
    test::RunUntilDone(io, [](SpeedTestPluginTest* t) -> asio::awaitable<void> {
        auto& io = t->io;
        auto plugin = t->plugin;
        // An empty command ID is accepted; this run is never stopped by ID.
        auto run = StartRun(io.get_executor(), plugin, "");
        co_await run->WaitDone();
        EXPECT_EQ(run->calls.at(0).output,
                  speedTestInstructions("192.0.2.10", 15201, plugin->DownloadPort()));
    }(this));
    // Resetting the global config keeps later tests on 127.0.0.1.
    GetManager().SetConfig(nullptr);
}

// An IPv6 acceptor holds the download port, so the plugin's HTTP server cannot listen there.
// makePlugin would replace the port with 0, so the plugin is built directly. Both runs must still
// end normally.
TEST_F(SpeedTestPluginTest, DownloadPortTakenIsReportedOnceAndRunsGoOn) {
    tcp::acceptor taken(io, tcp::endpoint(tcp::v6(), 0));
    auto port = taken.local_endpoint().port();
    plugin = std::make_shared<SpeedTestPlugin>(
        SpeedTestOptions{.iperfProgram = sleeper(), .serverLimit = 1ms, .downloadPort = port});
    testing::internal::CaptureStdout();
    test::RunUntilDone(io, [](SpeedTestPluginTest* t) -> asio::awaitable<void> {
        auto& io = t->io;
        auto plugin = t->plugin;
        for (int i = 0; i < 2; ++i) {
            auto run = StartRun(io.get_executor(), plugin, "");
            co_await run->WaitDone();
            EXPECT_EQ(run->Last().output, "iperf3 server stopped\n");
        }
    }(this));
    auto out = testing::internal::GetCapturedStdout();
    // The bind error must appear in captured stdout, and searching again from one past the first
    // match must find nothing, so it was printed only once across the two runs.
    auto line = fmt::format("HTTP server error: listen tcp :{}: bind: ", port);
    auto at = out.find(line);
    EXPECT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find(line, at + 1), std::string::npos) << out;
}

}  // namespace
}  // namespace vesk::plugin::agent
