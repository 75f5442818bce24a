/*
 * Tests the agent client against a fake WebSocket server in the same io_context. Each test builds
 * a config from YAML text and runs the client's connection alongside a scripted server coroutine.
 * It then checks the result, what the server received and the captured log lines. Client and
 * script run together through awaitable &&, so both must finish before RunUntilDone's timeout.
 */
#include "internal/agent/client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/parse.hpp>

#include "internal/utils/asio.hpp"
#include "tests/support/co_assert.hpp"
#include "tests/support/fake_agent_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_until_done.hpp"
#include "tests/support/test_certificates.hpp"

namespace vesk::agent {
namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// The handshake test expects these three commands in this order, with missing fields filled as
// empty strings, false and 0, and with the key spelled maxmium_queue as written here.
constexpr const char* kCommands = R"(
commands:
  ping:
    template: ping -c 4
    description: Ping a host
  trace:
    use_plugin: mtr
    ignore_target: false
    maxmium_queue: 2
  alpha:
    template: echo hi
)";

// Literal flow-map braces are doubled for fmt. A parse failure is recorded as a test failure, and
// an empty config is returned so the test can still run to its end.
std::shared_ptr<const config::AgentConfig> makeConfig(std::string host, uint16_t port,
                                                      std::string password, bool tls = false,
                                                      std::string commands = kCommands) {
    auto text = fmt::format(
        "server: {{host: \"{}\", port: {}, password: \"{}\", tls: {}}}\n"
        "agent: {{name: edge-1, group: eu, details: {{location: Berlin, test_ip: 192.0.2.5}}}}\n"
        "{}",
        host, port, password, tls ? "true" : "false", commands);
    auto parsed = config::ParseAgentConfig(text);
    if (!parsed) {
        ADD_FAILURE() << parsed.error().Message();
        return std::make_shared<const config::AgentConfig>();
    }
    return std::make_shared<const config::AgentConfig>(std::move(parsed).value());
}

class ClientTest : public ::testing::Test {
protected:
    // The default password is what the first test expects in the header and must not find in the
    // log.
    std::shared_ptr<Client> makeClient(std::string password = "s3cret") {
        return NewClientWithConfig(io.get_executor(),
                                   makeConfig("127.0.0.1", server.Port(), std::move(password)));
    }

    // Runs one connection of the client beside the server's script; the connection's result.
    Result<void> connectWith(std::shared_ptr<Client> client, asio::awaitable<void> script,
                             std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        // Starts as an error so that a run cut short by the timeout is not mistaken for success.
        Result<void> result = Error("connection did not finish");
        test::RunUntilDone(io, runBoth(std::move(client), std::move(script), result), timeout);
        return result;
    }

    static asio::awaitable<void> runBoth(std::shared_ptr<Client> client,
                                         asio::awaitable<void> script, Result<void>& result) {
        // && runs both coroutines concurrently and yields the client's Result once both finish; an
        // exception in either cancels the other.
        result = co_await (client->ConnectToServer() && std::move(script));
    }

    asio::io_context io;
    // Constructed with io, so Port() is available when makeClient builds the config.
    test::FakeAgentServer server{io};
};

// Checks the upgrade request: the path, the password header, and no subprotocol, extension or
// cookie headers. It then checks the exact handshake JSON, the agent's close reply, and that each
// expected log line appears once, with no errors and no password.
TEST_F(ClientTest, SendsPasswordHeaderAndHandshakeThenEndsQuietlyOnGoingAway) {
    test::LogCapture logs;
    auto client = makeClient();
    std::string handshake;
    auto script = [&]() -> asio::awaitable<void> {
        handshake = co_await server.AcceptHandshake();
        // 1001 (going away) is the closing the agent treats as an ordinary end.
        co_await server.Close(1001);
        EXPECT_TRUE(co_await server.WaitDisconnected());
    };
    auto result = connectWith(client, script());
    EXPECT_TRUE(result.has_value()) << result.error().Message();

    EXPECT_EQ(server.RequestTarget(), "/ws/agent");
    EXPECT_EQ(server.RequestHeader("X-Agent-Password"), "s3cret");
    EXPECT_EQ(server.RequestHeader("Sec-WebSocket-Protocol"), std::nullopt);
    EXPECT_EQ(server.RequestHeader("Sec-WebSocket-Extensions"), std::nullopt);
    EXPECT_EQ(server.RequestHeader("Cookie"), std::nullopt);
    // Fields come out in a fixed order with a trailing newline, and the details keys are
    // capitalised unlike the rest.
    EXPECT_EQ(
        handshake,
        R"({"commands":[)"
        R"({"name":"ping","template":"ping -c 4","use_plugin":"","description":"Ping a host",)"
        R"("ignore_target":false,"maxmium_queue":0},)"
        R"({"name":"trace","template":"","use_plugin":"mtr","description":"",)"
        R"("ignore_target":false,"maxmium_queue":2},)"
        R"({"name":"alpha","template":"echo hi","use_plugin":"","description":"",)"
        R"("ignore_target":false,"maxmium_queue":0}],)"
        R"("details":{"Location":"Berlin","Datacenter":"","TestIP":"192.0.2.5",)"
        R"("Description":""},"group":"eu","name":"edge-1","type":"handshake"})"
        "\n");
    // A Close is answered with its own status.
    EXPECT_EQ(server.AgentCloseCode(), 1001);

    auto url = fmt::format("ws://127.0.0.1:{}/ws/agent", server.Port());
    for (auto line :
         {"Connecting to server at " + url, std::string("Connected to server successfully"),
          std::string("Sent handshake with 3 available commands"),
          std::string("Handshake completed successfully"),
          std::string("Disconnected from server")}) {
        EXPECT_EQ(logs.Count(line), 1u) << line << "\n" << logs.Text();
    }
    EXPECT_FALSE(logs.Contains("[ERROR]")) << logs.Text();
    EXPECT_FALSE(logs.Contains("s3cret")) << logs.Text();
}

TEST_F(ClientTest, SendsThePasswordHeaderEvenWhenEmpty) {
    auto client = makeClient("");
    auto script = [&]() -> asio::awaitable<void> {
        co_await server.AcceptHandshake();
        // Drop ends TCP without a Close frame; the connection still counts as a success.
        server.Drop();
    };
    auto result = connectWith(client, script());
    EXPECT_TRUE(result.has_value());
    EXPECT_EQ(server.RequestHeader("X-Agent-Password"), "");
}

enum class Ending { Close1000, Close1001, Close4000, Drop, NumberTarget, Garbage, Empty };

// Every way the server can end a session after the handshake must leave ConnectToServer
// successful. Only a Close with 1000 or an application status such as 4000 logs exactly one error
// line, and an unreadable request ends the connection without anything being run.
TEST_F(ClientTest, EndsTheConnectionWithoutErrorAndLogsOnlyUnusualCloses) {
    struct Case {
        const char* name;
        Ending ending;
        const char* wantLogged;  // nullptr: no error line
    };
    const Case cases[] = {
        {"normal closure", Ending::Close1000, "WebSocket error: close 1000 (normal closure)"},
        {"going away", Ending::Close1001, nullptr},
        {"application status", Ending::Close4000, "WebSocket error: close 4000"},
        {"dropped TCP", Ending::Drop, nullptr},
        {"target is a number", Ending::NumberTarget, nullptr},
        {"malformed JSON", Ending::Garbage, nullptr},
        {"empty message", Ending::Empty, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture caseLogs;  // captures do not nest
        auto script = [&]() -> asio::awaitable<void> {
            co_await server.AcceptHandshake();
            switch (c.ending) {
                case Ending::Close1000:
                    co_await server.Close(1000);
                    break;
                case Ending::Close1001:
                    co_await server.Close(1001);
                    break;
                case Ending::Close4000:
                    co_await server.Close(4000);
                    break;
                case Ending::Drop:
                    server.Drop();
                    break;
                case Ending::NumberTarget:
                    co_await server.SendRaw(
                        R"({"type":"execute_command","command_name":"ping","target":1,"command_id":"x"})");
                    break;
                case Ending::Garbage:
                    co_await server.SendRaw("{not json");
                    break;
                case Ending::Empty:
                    co_await server.SendRaw("");
                    break;
            }
            // Each case expects the agent to hang up by itself, including after a malformed
            // request.
            EXPECT_TRUE(co_await server.WaitDisconnected());
            // Nothing was run for an unreadable request.
            EXPECT_EQ(co_await server.NextMessage(std::chrono::milliseconds(0)), std::nullopt);
        };
        auto result = connectWith(makeClient(), script());
        EXPECT_TRUE(result.has_value()) << result.error().Message();
        if (c.wantLogged != nullptr) {
            EXPECT_EQ(caseLogs.Count(std::string("[ERROR] ")), 1u) << caseLogs.Text();
            EXPECT_TRUE(caseLogs.Contains(c.wantLogged)) << caseLogs.Text();
        } else {
            EXPECT_FALSE(caseLogs.Contains("[ERROR]")) << caseLogs.Text();
        }
        EXPECT_TRUE(caseLogs.Contains("Disconnected from server"));
    }
}

enum class AckFailure { WrongType, NotAnObject, RequestFirst, DropInstead, CloseInstead, Refused };

// Anything but a JSON object whose type is exactly handshake_ack fails the connection. A padded
// type or a request sent first gives the invalid-acknowledgment error, while read failures keep
// their underlying reason after the prefix.
TEST_F(ClientTest, FailsTheConnectionWithoutAValidAcknowledgment) {
    struct Case {
        const char* name;
        AckFailure failure;
        const char* wantError;  // whole text, or prefix when it ends with ": "
    };
    const Case cases[] = {
        {"type with a blank", AckFailure::WrongType, "invalid handshake acknowledgment"},
        {"array", AckFailure::NotAnObject, "failed to read handshake ack: "},
        {"request first", AckFailure::RequestFirst, "invalid handshake acknowledgment"},
        {"dropped", AckFailure::DropInstead, "failed to read handshake ack: "},
        {"closed", AckFailure::CloseInstead,
         "failed to read handshake ack: close 1000 (normal closure)"},
        {"upgrade refused", AckFailure::Refused,
         "failed to connect to server: websocket upgrade refused: HTTP 401 Unauthorized"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto script = [&]() -> asio::awaitable<void> {
            // A refused upgrade never reaches the handshake, so the script returns before any
            // message is exchanged.
            if (c.failure == AckFailure::Refused) {
                co_await server.RefuseUpgrade(401);
                co_return;
            }
            co_await server.AcceptUpgrade();
            // The handshake is consumed first, so the scripted reply is the first message the
            // agent reads.
            auto handshake = co_await server.NextMessage();
            EXPECT_TRUE(handshake.has_value());
            switch (c.failure) {
                case AckFailure::WrongType:
                    co_await server.SendRaw(R"({"type":"handshake_ack "})");
                    break;
                case AckFailure::NotAnObject:
                    co_await server.SendRaw(R"(["handshake_ack"])");
                    break;
                case AckFailure::RequestFirst:
                    co_await server.SendRaw(R"({"type":"execute_command","command_id":"a"})");
                    break;
                case AckFailure::DropInstead:
                    server.Drop();
                    break;
                case AckFailure::CloseInstead:
                    co_await server.Close(1000);
                    break;
                case AckFailure::Refused:
                    break;
            }
            EXPECT_TRUE(co_await server.WaitDisconnected());
        };
        auto result = connectWith(makeClient(), script());
        if (result.has_value()) {
            ADD_FAILURE() << "connection succeeded";
            continue;
        }
        // A trailing ": " marks a prefix check, because the rest of the message comes from the
        // system and can vary.
        std::string want = c.wantError;
        if (want.ends_with(": ")) {
            EXPECT_TRUE(result.error().Message().starts_with(want)) << result.error().Message();
        } else {
            EXPECT_EQ(result.error().Message(), want);
        }
    }
}

// The first case expects a dial error on a port nothing listens on. The second expects an IPv6
// literal to fail with a too-many-colons error, since host and port appear joined without
// brackets.
TEST_F(ClientTest, FailsToConnectToBadAddresses) {
    asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
    // Binding port 0 lets the system pick a free port, and closing the acceptor leaves that port
    // unused.
    uint16_t unusedPort = closed.local_endpoint().port();
    closed.close();
    struct Case {
        std::string host;
        uint16_t port;
        std::string wantError;
    };
    const Case cases[] = {
        {"127.0.0.1", unusedPort,
         fmt::format("failed to connect to server: dial tcp 127.0.0.1:{}: ", unusedPort)},
        {"::1", server.Port(),
         fmt::format("failed to connect to server: address ::1:{}: too many colons in address",
                     server.Port())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto client = NewClientWithConfig(io.get_executor(), makeConfig(c.host, c.port, "pw"),
                                          ClientOptions{});
        // Starts as Ok so that only an error from ConnectToServer counts; a success is itself
        // reported as a failure.
        Result<void> result = Ok();
        test::RunUntilDone(
            io, [&]() -> asio::awaitable<void> { result = co_await client->ConnectToServer(); }());
        if (result.has_value()) {
            ADD_FAILURE() << "connection succeeded";
            continue;
        }
        EXPECT_TRUE(result.error().Message().starts_with(c.wantError)) << result.error().Message();
    }
}

// With AcceptSilently as the server's script, the 300 ms handshakeTimeout is expected to end the
// attempt with a timed-out error. The elapsed bounds check that it is neither early nor left to
// the 5 s limit.
TEST_F(ClientTest, GivesUpWhenTheOpeningHandshakeTakesTooLong) {
    ClientOptions options;
    options.handshakeTimeout = std::chrono::milliseconds(300);
    auto client = NewClientWithConfig(io.get_executor(),
                                      makeConfig("127.0.0.1", server.Port(), "pw"), options);
    auto started = Clock::now();
    auto result = connectWith(client, server.AcceptSilently());
    auto elapsed = Clock::now() - started;
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().Message().starts_with("failed to connect to server: "));
    EXPECT_NE(result.error().Message().find("timed out"), std::string::npos)
        << result.error().Message();
    EXPECT_GE(elapsed, std::chrono::milliseconds(300));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}

// Control frames and ignored messages must not reorder requests: the execute_command replies
// arrive as e-1 then e-2. The type key is read regardless of case, as "Type" and "TYPE" both
// count.
TEST_F(ClientTest, DispatchesRequestsInArrivalOrder) {
    test::LogCapture logs;
    auto client = makeClient();
    auto script = [&]() -> asio::awaitable<void> {
        co_await server.AcceptHandshake();
        co_await server.SendPing("hello");
        co_await server.SendPong("unasked");
        co_await server.SendRaw(R"({"Type":"ping"})");
        co_await server.SendRaw(R"({"type":"stop_command","command_id":"s-1"})");
        // Binary messages are read like text ones.
        co_await server.SendRaw(
            R"({"TYPE":"execute_command","command_name":"nope","target":"192.0.2.1","command_id":"e-1"})",
            true);
        co_await server.SendRaw(R"({"type":"execute_command","command_id":"e-2"})");
        auto first = co_await server.NextJson();
        auto second = co_await server.NextJson();
        EXPECT_EQ(first.at("command_id"), "e-1");
        EXPECT_EQ(second.at("command_id"), "e-2");
        // Each refused request gets one final error reply whose output repeats the error text.
        for (const auto* reply : {&first, &second}) {
            EXPECT_EQ(reply->at("type"), "command_output");
            EXPECT_EQ(reply->at("is_complete"), true);
            EXPECT_EQ(reply->at("is_error"), true);
            EXPECT_EQ(reply->at("output_mode"), "append");
            EXPECT_EQ(reply->at("output"), reply->at("error"));
        }
        EXPECT_EQ(co_await server.NextPong(), "hello");
        co_await server.Close(1001);
        EXPECT_TRUE(co_await server.WaitDisconnected());
    };
    auto result = connectWith(client, script());
    EXPECT_TRUE(result.has_value());
    // Both requests were refused: one names no configured command, one no command at all.
    EXPECT_EQ(logs.Count("[WARN]  "), 4u) << logs.Text();
    EXPECT_EQ(logs.Count("SECURITY: Blocked unauthorized command"), 2u) << logs.Text();
    EXPECT_TRUE(logs.Contains("Unknown message type: ping"));
    EXPECT_TRUE(logs.Contains("No active command found to stop: s-1"));
    EXPECT_EQ(logs.Count("[DEBUG] "), 1u) << logs.Text();
    EXPECT_TRUE(logs.Contains("Received pong from server"));
}

// Drives the send helpers directly over a dialed connection. The first output arrives in replace
// mode, and after Close both later sends fail and are each logged once instead of throwing.
TEST_F(ClientTest, LogsWritesThatFailOnAnEndedConnection) {
    test::LogCapture logs;
    auto client = makeClient();
    test::RunUntilDone(io, [&]() -> asio::awaitable<void> {
        auto url = fmt::format("ws://127.0.0.1:{}/ws/agent", server.Port());
        DialOptions options;
        auto dialing = DialServer(io.get_executor(), url, "pw", options);
        // Dialing and accepting run together, since each side waits for the other during the
        // upgrade.
        auto dialed = co_await (std::move(dialing) && server.AcceptUpgrade());
        CO_ASSERT_TRUE(dialed.has_value());
        auto conn = std::move(dialed).value();
        co_await client->sendOutput(conn, "r-1", "line 1", false);
        auto arrived = co_await server.NextJson();
        EXPECT_EQ(arrived.at("output_mode"), "replace");
        conn->Close();
        co_await client->sendCompletion(conn, "r-1");
        co_await client->sendError(conn, "r-1", "late");
    }());
    EXPECT_EQ(logs.Count("Failed to send command response: connection closed"), 2u) << logs.Text();
}

// Each case gets its own io_context and certificates. The connection must succeed only with a
// trusted CA and a subject alternative name matching the host. The server name is seen for a DNS
// host but is empty for an IP address.
TEST(ClientTls, VerifiesTheServerCertificateAndHostName) {
    struct Case {
        const char* name;
        std::string subjectAltNames;
        std::string host;
        bool trustCa;
        bool wantConnected;
        std::string wantServerName;
    };
    const Case cases[] = {
        {"trusted address", "IP:127.0.0.1", "127.0.0.1", true, true, ""},
        {"trusted name", "DNS:localhost", "localhost", true, true, "localhost"},
        {"other name", "DNS:elsewhere.example", "127.0.0.1", true, false, ""},
        {"untrusted", "IP:127.0.0.1", "127.0.0.1", false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto certificates = test::MakeTestCertificates(c.subjectAltNames);
        test::FakeAgentServer server(io, {certificates.certificatePem, certificates.privateKeyPem});
        ClientOptions options;
        if (c.trustCa) {
            options.extraTrustedCaPem = certificates.caPem;
        }
        auto client = NewClientWithConfig(io.get_executor(),
                                          makeConfig(c.host, server.Port(), "pw", true), options);
        bool upgraded = false;
        Result<void> result = Error("not run");
        test::RunUntilDone(io, [&]() -> asio::awaitable<void> {
            auto script = [&]() -> asio::awaitable<void> {
                // The script catches its own accept failure so that a refused TLS handshake does
                // not end the && with an exception.
                try {
                    co_await server.AcceptHandshake();
                    upgraded = true;
                    co_await server.Close(1001);
                } catch (const std::exception&) {
                    // The agent refused our certificate.
                }
            };
            result = co_await (client->ConnectToServer() && script());
        }());
        EXPECT_EQ(upgraded, c.wantConnected);
        EXPECT_EQ(result.has_value(), c.wantConnected)
            << (result.has_value() ? "" : result.error().Message());
        if (c.wantConnected) {
            EXPECT_EQ(server.TlsServerName(), c.wantServerName);
        } else if (!result.has_value()) {
            EXPECT_TRUE(result.error().Message().starts_with(
                "failed to connect to server: tls handshake: "))
                << result.error().Message();
        }
    }
}

}  // namespace
}  // namespace vesk::agent
