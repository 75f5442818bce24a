// The built-in plugins run through the agent: requests from a test server, messages back.
#include <chrono>
#include <regex>
#include <set>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/agent/client.hpp"
#include "internal/utils/process.hpp"
#include "tests/plugin/agent/recorder.hpp"
#include "tests/support/co_assert.hpp"
#include "tests/support/agent_runs.hpp"
#include "tests/support/fake_agent_server.hpp"
#include "tests/support/run_until_done.hpp"

namespace vesk::agent {
namespace {

namespace json = boost::json;
using test::collectRuns;
using test::executeRequest;
using test::output;
using test::stopRequest;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using asio::ip::udp;
using std::chrono::milliseconds;
using vesk::plugin::agent::test::MaskTimes;

// Echoes every datagram back to its sender.
asio::awaitable<void> echoDatagrams(udp::socket& socket) {
    // Each reply carries exactly the n bytes received. Send errors are ignored, while a receive
    // error, such as when the socket is closed, ends the loop.
    std::array<char, 2048> buffer;
    while (true) {
        udp::endpoint from;
        auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, kAsTuple);
        if (ec) {
            co_return;
        }
        co_await socket.async_send_to(asio::buffer(buffer.data(), n), from, kAsTuple);
    }
}

class PluginsThroughAgent : public ::testing::Test {
protected:
    // speedtest and geekbench are set to ignore their target, so the text sent as target does not
    // matter to them.
    std::shared_ptr<Client> makeClient() {
        auto text = fmt::format(
            "server: {{host: 127.0.0.1, port: {}}}\n"
            "agent: {{details: {{test_ip: 127.0.0.1}}}}\n"
            "commands:\n"
            "  tcping: {{use_plugin: tcping}}\n"
            "  udping: {{use_plugin: udping}}\n"
            "  mtr: {{use_plugin: mtr}}\n"
            "  speedtest: {{use_plugin: speedtest, ignore_target: true}}\n"
            "  geekbench: {{use_plugin: geekbench6, ignore_target: true}}\n",
            server.Port());
        auto cfg = std::make_shared<const config::AgentConfig>(*config::ParseAgentConfig(text));
        // No ClientOptions here, so the runner keeps its default timings.
        return NewClientWithConfig(io.get_executor(), cfg);
    }

    void run(asio::awaitable<void> script, milliseconds timeout) {
        test::RunUntilDone(io, both(makeClient(), std::move(script)), timeout);
    }
    static asio::awaitable<void> both(std::shared_ptr<Client> client, asio::awaitable<void> script) {
        auto result = co_await (client->ConnectToServer() && std::move(script));
        EXPECT_TRUE(result.has_value()) << result.error().Message();
    }

    asio::io_context io;
    test::FakeAgentServer server{io};
};

TEST_F(PluginsThroughAgent, ProbesEndWithTheirStatisticsAndACompletion) {
    // Port 0 lets the system pick a free loopback port. The acceptor listens but never accepts;
    // the kernel still completes connections into its backlog, so tcping's probes get through.
    tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
    listener.listen();
    udp::socket echo(io, {asio::ip::address_v4::loopback(), 0});
    auto tcpPort = listener.local_endpoint().port();
    auto udpPort = echo.local_endpoint().port();
    // The echo loop runs detached on io and ends when a receive fails.
    asio::co_spawn(io, echoDatagrams(echo), asio::detached);

    run([&]() -> asio::awaitable<void> {
            co_await server.AcceptHandshake();
            // Targets are literal IPv4 address and port pairs, so no name lookup is involved.
            co_await server.SendJson(executeRequest("t", "tcping", fmt::format("127.0.0.1:{}", tcpPort)));
            co_await server.SendJson(executeRequest("u", "udping", fmt::format("127.0.0.1:{}", udpPort)));
            const std::set<std::string> ids = {"t", "u"};
            auto runs = co_await collectRuns(server, ids, milliseconds(15000));

            auto& t = runs["t"];
            CO_ASSERT_TRUE(t.size() >= 2);
            std::string wantTCP = fmt::format("TCPing 127.0.0.1 [IPv4] port {}\n", tcpPort);
            // Four probes, seq 0 to 3, each a line whose measured time MaskTimes has turned into
            // T.
            for (int seq = 0; seq < 4; ++seq) {
                wantTCP += fmt::format("Response from 127.0.0.1:{} seq={} time=Tms\n", tcpPort, seq);
            }
            wantTCP += fmt::format(
                "\n--- TCP ping statistics for 127.0.0.1 port {} ---\n"
                "Sent = 4, Received = 4, Lost = 0 (0.0% loss)\n"
                "RTT: min = Tms, max = Tms, avg = Tms\n",
                tcpPort);
            // The message before the completion carries the whole report: header, replies and
            // statistics. The completion is empty and in append mode.
            EXPECT_EQ(MaskTimes(output(t[t.size() - 2])), wantTCP);
            EXPECT_EQ(output(t.back()), "");
            EXPECT_EQ(t.back().at("output_mode").as_string(), "append");

            auto& u = runs["u"];
            CO_ASSERT_TRUE(u.size() >= 2);
            std::string wantUDP = fmt::format(
                "UDPping 127.0.0.1 [IPv4] via port {} with 64 bytes of payload\n", udpPort);
            for (int seq = 0; seq < 4; ++seq) {
                wantUDP += fmt::format("Reply from 127.0.0.1 seq={} time=T ms\n", seq);
            }
            wantUDP +=
                "\n--- ping statistics ---\n"
                "4 packets transmitted, 4 received, 0.00% packet loss\n"
                "rtt min/avg/max = T/T/T ms\n";
            // The UDP report has the same shape: a header with the payload size, four replies,
            // then loss and round-trip summary.
            EXPECT_EQ(MaskTimes(output(u[u.size() - 2])), wantUDP);
            EXPECT_TRUE(u.back().at("is_complete").as_bool());

            // A domain name is refused by the probes themselves.
            co_await server.SendJson(executeRequest("d", "tcping", "-x:80"));
            // Only one message is read for this run: the refusal, marked as an error.
            auto refused = co_await server.NextJson();
            EXPECT_TRUE(refused.at("is_error").as_bool());
            co_await server.Close(1001);
        }(),
        milliseconds(30000));
}

// std::system runs the line through the shell, and only a zero exit status counts as usable, so a
// missing mtr also skips the test.
bool mtrUsable() {
    // mtr needs raw sockets; a quick run against loopback tells whether it can open them.
    return std::system("mtr --raw -c 1 127.0.0.1 >/dev/null 2>&1") == 0;
}

TEST_F(PluginsThroughAgent, MtrTableAndStop) {
    if (!mtrUsable()) {
        GTEST_SKIP() << "mtr cannot open its sockets here (needs CAP_NET_RAW)";
    }
    run([&]() -> asio::awaitable<void> {
            co_await server.AcceptHandshake();
            co_await server.SendJson(executeRequest("m", "mtr", "127.0.0.1"));
            const std::set<std::string> ids = {"m"};
            auto runs = co_await collectRuns(server, ids, milliseconds(30000));
            auto& m = runs["m"];
            // The final table stays the server's view: it is the last output before the
            // completion.
            CO_ASSERT_TRUE(m.size() >= 2);
            // The table must begin with a "Hop  Host " header and list the loopback hop.
            auto table = output(m[m.size() - 2]);
            EXPECT_TRUE(table.starts_with("Hop  Host ")) << table;
            EXPECT_NE(table.find("127.0.0.1"), std::string::npos) << table;
            EXPECT_TRUE(m.back().at("is_complete").as_bool());
            EXPECT_FALSE(m.back().at("is_error").as_bool());

            // A stop kills mtr at once; the run ends with an error message.
            co_await server.SendJson(executeRequest("s", "mtr", "127.0.0.1"));
            // Gives mtr 300 ms to start before the stop is sent.
            asio::steady_timer settle(io, milliseconds(300));
            co_await settle.async_wait(kAsTuple);
            auto stopped = std::chrono::steady_clock::now();
            co_await server.SendJson(stopRequest("s"));
            json::object last;
            // Reads up to the run's complete message, waiting up to 5 s for each; the stop must
            // have ended the run within 2 s.
            do {
                last = co_await server.NextJson(milliseconds(5000));
            } while (!last.at("is_complete").as_bool());
            EXPECT_LT(std::chrono::steady_clock::now() - stopped, milliseconds(2000));
            EXPECT_TRUE(last.at("is_error").as_bool());
            EXPECT_TRUE(output(last).starts_with("mtr command failed: ")) << output(last);
            co_await server.Close(1001);
        }(),
        milliseconds(60000));
}

TEST_F(PluginsThroughAgent, SpeedTestServesOneIperfClient) {
    run([&]() -> asio::awaitable<void> {
            co_await server.AcceptHandshake();
            co_await server.SendJson(executeRequest("st", "speedtest", "ignored"));
            auto first = co_await server.NextJson(milliseconds(5000));
            auto text = output(first);
            std::smatch match;
            // The first message names the iperf3 client command to use; its -p argument is the
            // port the agent's one-shot iperf3 server listens on.
            std::regex portPattern("iperf3 -c 127\\.0\\.0\\.1 -p ([0-9]+) ");
            CO_ASSERT_TRUE(std::regex_search(text, match, portPattern));
            std::string port = match[1];

            // A real client; the one-shot server ends after it.
            utils::Process client(io.get_executor());
            asio::steady_timer settle(io, milliseconds(300));  // iperf3 -s binds its port
            co_await settle.async_wait(kAsTuple);
            utils::SpawnOptions iperf;  // built apart: g++ 12 mishandles braced lists here
            iperf.program = "iperf3";
            // A one-second test against that port; the client's output is not captured.
            iperf.args = std::vector<std::string>{"-c", "127.0.0.1", "-p", port, "-t", "1"};
            iperf.captureOutput = false;
            CO_ASSERT_TRUE(client.Start(iperf));
            // Waits for the client to exit and requires a successful status.
            auto status = co_await client.Wait();
            EXPECT_TRUE(status.Success()) << status.Text();

            json::object last;
            // Reads up to the completion, allowing 10 s per message; the run must end without an
            // error once its single client is done.
            do {
                last = co_await server.NextJson(milliseconds(10000));
            } while (!last.at("is_complete").as_bool());
            EXPECT_FALSE(last.at("is_error").as_bool()) << output(last);
            co_await server.Close(1001);
        }(),
        milliseconds(30000));
}

TEST_F(PluginsThroughAgent, GeekBenchWithoutTheToolReportsIt) {
    run([&]() -> asio::awaitable<void> {
            co_await server.AcceptHandshake();
            co_await server.SendJson(executeRequest("g", "geekbench", ""));
            auto first = co_await server.NextJson();
            EXPECT_TRUE(first.at("is_error").as_bool());
            // The tool is looked for at a fixed path; with nothing there, the first message is an
            // error naming that path.
            EXPECT_EQ(output(first), "geekbench6 not found at /opt/geekbench6/geekbench6");
            co_await server.Close(1001);
        }(),
        milliseconds(10000));
}

}  // namespace
}  // namespace vesk::agent
