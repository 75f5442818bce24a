/*
 * Runs RunReconnectLoop against a real Client and a FakeAgentServer on one io_context and times
 * each reconnection. A script coroutine plays the server: it sends a wrong handshake
 * acknowledgment, then closes with 1001 and with 1000 after completed handshakes. The captured log
 * is counted at the end. Short test delays stand in for the loop's waits, so the logged "10
 * seconds" and "5 seconds" texts are fixed strings independent of them.
 */
#include "cmd/agent/reconnect.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "internal/agent/client.hpp"
#include "internal/logger/global.hpp"
#include "internal/utils/asio.hpp"
#include "tests/support/fake_agent_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_until_done.hpp"

namespace vesk::cmd {
namespace {

using Clock = std::chrono::steady_clock;

// The delay after a failure is 600 ms and after a closed connection 20 ms. This gap lets the
// timings below tell the two paths apart.
constexpr cmd::ReconnectDelays kDelays{std::chrono::milliseconds(600),
                                       std::chrono::milliseconds(20)};

TEST(ReconnectLoop, RetriesAfterFailuresAndAfterEndedConnections) {
    test::LogCapture logs;
    asio::io_context io;
    test::FakeAgentServer server(io);
    auto parsed = config::ParseAgentConfig(
        fmt::format("server: {{host: 127.0.0.1, port: {}, password: pw}}\nagent: {{name: a}}\n",
                    server.Port()));
    ASSERT_TRUE(parsed.has_value());
    auto client = agent::NewClientWithConfig(
        io.get_executor(), std::make_shared<const config::AgentConfig>(std::move(parsed).value()));
    // The lambda captures client by value, so each reconnect attempt goes through the same client
    // object that the loop calls.
    auto connect = [client]() { return client->ConnectToServer(); };
    logger::SpawnLogged(io.get_executor(), RunReconnectLoop(connect, kDelays), "reconnect loop");

    Clock::duration afterFailure{};
    Clock::duration afterGoingAway{};
    Clock::duration afterNormalClose{};
    test::RunUntilDone(io, [&]() -> asio::awaitable<void> {
        // A wrong acknowledgement fails the connection.
        co_await server.AcceptUpgrade();
        co_await server.NextMessage();
        co_await server.SendRaw(R"({"type":"handshake_ack "})");
        co_await server.WaitDisconnected();
        // Each interval runs from the moment the server sees the connection end to the next
        // completed handshake, so it covers the loop's wait plus the reconnect.
        auto ended = Clock::now();
        co_await server.AcceptHandshake();
        afterFailure = Clock::now() - ended;

        // Going away ends a connection that had completed its handshake, quietly.
        co_await server.Close(1001);
        ended = Clock::now();
        co_await server.AcceptHandshake();
        afterGoingAway = Clock::now() - ended;

        // A normal closure is logged as an error but is still an ended connection.
        co_await server.Close(1000);
        ended = Clock::now();
        co_await server.AcceptHandshake();
        afterNormalClose = Clock::now() - ended;
    }());

    // Only the failed acknowledgment waits the full failure delay. Both closes after a completed
    // handshake take the shorter path.
    EXPECT_GE(afterFailure, kDelays.afterFailure);
    EXPECT_LT(afterGoingAway, kDelays.afterFailure);
    EXPECT_LT(afterNormalClose, kDelays.afterFailure);
    EXPECT_EQ(logs.Count("Connection failed: invalid handshake acknowledgment"), 1u) << logs.Text();
    EXPECT_EQ(logs.Count("Retrying in 10 seconds..."), 1u);
    EXPECT_EQ(logs.Count("Connection closed, retrying in 5 seconds..."), 2u);
    EXPECT_EQ(logs.Count("WebSocket error: close 1000 (normal closure)"), 1u);
    // The two ERROR lines are the failed acknowledgment and the 1000 closure. The 1001 closure
    // adds no error line.
    EXPECT_EQ(logs.Count("[ERROR] "), 2u) << logs.Text();
    // Four attempts are counted: the first connection plus one after each of the three ended
    // connections.
    EXPECT_EQ(logs.Count("Connecting to server at "), 4u);
}

}  // namespace
}  // namespace vesk::cmd
