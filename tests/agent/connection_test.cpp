/*
 * Tests the agent's WebSocket Connection against a fake server listening on a local port. The
 * fixture dials with DialServer while the server accepts the upgrade, then each test checks one
 * part of the connection's behaviour. Concurrent Send calls must be serialized in call order and
 * arrive whole, and Close must make pending and later sends fail. A Close from the server must be
 * answered with the same code, and Read must return text and binary payloads while pings are
 * answered. Each test runs one coroutine on the fixture's io_context through RunUntilDone.
 */
#include "internal/agent/connection.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/parse.hpp>
#include <map>
#include <set>

#include "internal/agent/protocol.hpp"
#include "internal/utils/asio.hpp"
#include "tests/support/co_assert.hpp"
#include "tests/support/fake_agent_server.hpp"
#include "tests/support/run_until_done.hpp"
#include "tests/support/wait_for.hpp"

namespace vesk::agent {
namespace {

using namespace asio::experimental::awaitable_operators;

class ConnectionTest : public ::testing::Test {
protected:
    // Dialing and accepting the upgrade run together under the && operator, which finishes only
    // after both have. A failed dial is rethrown so the test coroutine stops at once.
    asio::awaitable<std::shared_ptr<Connection>> connect() {
        auto url = fmt::format("ws://127.0.0.1:{}/ws/agent", server.Port());
        DialOptions options;
        auto dialing = DialServer(io.get_executor(), url, "pw", options);
        auto dialed = co_await (std::move(dialing) && server.AcceptUpgrade());
        if (!dialed) {
            throw std::runtime_error(dialed.error().Message());
        }
        co_return std::move(dialed).value();
    }

    asio::io_context io;
    test::FakeAgentServer server{io};
};

// Shared through shared_ptr by the detached sendSeries coroutines so the counts outlive each of
// them. done counts finished series, and failures counts Send calls that returned an error.
struct SendOutcome {
    int failures = 0;
    int done = 0;
};

// Size example with count 20: sender 1 at i 5 gives (20+5)%25 == 0, so that message is
// 3*kWriteBufferSize+17 bytes, and the others are 40+i. The command_id "sender-i" lets the reader
// recover both numbers.
asio::awaitable<void> sendSeries(std::shared_ptr<Connection> conn, int sender, int count,
                                 std::shared_ptr<SendOutcome> outcome) {
    for (int i = 0; i < count; ++i) {
        // Every 25th message is larger than the write buffer and leaves as several frames.
        size_t size = (sender * count + i) % 25 == 0 ? 3 * kWriteBufferSize + 17 : 40 + i;
        CommandResponse response{std::string(kMessageCommandOutput),
                                 fmt::format("{}-{}", sender, i),
                                 std::string(size, static_cast<char>('a' + sender % 26)),
                                 "",
                                 false,
                                 false,
                                 std::string(kOutputModeReplace)};
        auto sent = co_await conn->Send(EncodeCommandResponse(response));
        if (!sent) {
            ++outcome->failures;
        }
    }
    ++outcome->done;
}

// 1000 messages from 50 senders. Each must end in a line break, arrive in its sender's own index
// order and carry its expected size, which shows that multi-frame messages were never interleaved
// with other messages.
TEST_F(ConnectionTest, ConcurrentSendsArriveWholeAndInEachSendersOrder) {
    constexpr int kSenders = 50;
    constexpr int kPerSender = 20;
    test::RunUntilDone(io, [&]() -> asio::awaitable<void> {
        auto conn = co_await connect();
        auto outcome = std::make_shared<SendOutcome>();
        for (int sender = 0; sender < kSenders; ++sender) {
            asio::co_spawn(io, sendSeries(conn, sender, kPerSender, outcome), asio::detached);
        }
        std::map<int, int> nextBySender;
        for (int n = 0; n < kSenders * kPerSender; ++n) {
            auto message = co_await server.NextMessage();
            if (!message) {
                ADD_FAILURE() << "message " << n << " did not arrive";
                co_return;
            }
            EXPECT_EQ(message->back(), '\n');
            auto value = boost::json::parse(*message).as_object();
            std::string id(value.at("command_id").as_string());
            int sender = std::stoi(id.substr(0, id.find('-')));
            int index = std::stoi(id.substr(id.find('-') + 1));
            EXPECT_EQ(index, nextBySender[sender]++) << id;
            size_t wantSize =
                (sender * kPerSender + index) % 25 == 0 ? 3 * kWriteBufferSize + 17 : 40 + index;
            EXPECT_EQ(value.at("output").as_string().size(), wantSize) << id;
        }
        // The last message can be read before its sender resumes and counts itself done, so the
        // test waits for the count rather than checking it at once.
        co_await test::WaitFor([&] { return outcome->done == kSenders; });
        EXPECT_EQ(outcome->done, kSenders);
        EXPECT_EQ(outcome->failures, 0);
        conn->Close();
    }());
}

asio::awaitable<void> sendOne(std::shared_ptr<Connection> conn, std::string text,
                              std::shared_ptr<std::vector<bool>> results) {
    auto sent = co_await conn->Send(std::move(text));
    results->push_back(sent.has_value());
}

// All 200 sends are spawned in order on one io_context and must arrive in exactly that order, so
// each send keeps the turn given by the moment it was called.
TEST_F(ConnectionTest, SendsTakeTheirTurnInCallOrder) {
    test::RunUntilDone(io, [&]() -> asio::awaitable<void> {
        auto conn = co_await connect();
        auto results = std::make_shared<std::vector<bool>>();
        for (int i = 0; i < 200; ++i) {
            asio::co_spawn(io, sendOne(conn, std::to_string(i), results), asio::detached);
        }
        for (int i = 0; i < 200; ++i) {
            auto message = co_await server.NextMessage();
            CO_ASSERT_TRUE(message.has_value());
            EXPECT_EQ(*message, std::to_string(i));
        }
        conn->Close();
    }());
}

TEST_F(ConnectionTest, SendsFailAtOnceAfterClose) {
    test::RunUntilDone(io, [&]() -> asio::awaitable<void> {
        auto conn = co_await connect();
        auto results = std::make_shared<std::vector<bool>>();
        // Some of these are still waiting for their turn when the connection closes.
        for (int i = 0; i < 20; ++i) {
            asio::co_spawn(io, sendOne(conn, std::string(kWriteBufferSize * 4, 'x'), results),
                           asio::detached);
        }
        asio::steady_timer step(io, std::chrono::milliseconds(1));
        co_await step.async_wait(kUseAwaitable);
        conn->Close();
        conn->Close();  // a second close changes nothing
        co_await test::WaitFor([&] { return results->size() == 20; });
        EXPECT_EQ(std::count(results->begin(), results->end(), true) < 20, true);
        // A Send made after Close fails immediately with "connection closed" instead of waiting
        // for a turn.
        auto later = co_await conn->Send("late");
        CO_ASSERT_FALSE(later.has_value());
        EXPECT_EQ(later.error().Message(), "connection closed");
        EXPECT_TRUE(co_await server.WaitDisconnected());
        // The agent never sends a Close frame of its own.
        EXPECT_FALSE(server.AgentCloseCode().has_value());
    }());
}

TEST_F(ConnectionTest, AnswersCloseWithTheSameCodeAndReportsIt) {
    test::RunUntilDone(io, [&]() -> asio::awaitable<void> {
        auto conn = co_await connect();
        auto reading = conn->Read();
        // Read and the server's Close run together. Read fails with "close 4001", ReceivedClose
        // keeps the code, and the server sees the agent reply with the same 4001.
        auto read = co_await (std::move(reading) && server.Close(4001));
        CO_ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().Message(), "close 4001");
        CO_ASSERT_TRUE(conn->ReceivedClose().has_value());
        EXPECT_EQ(conn->ReceivedClose()->code, 4001);
        EXPECT_TRUE(co_await server.WaitDisconnected());
        EXPECT_EQ(server.AgentCloseCode(), 4001);
        auto late = co_await conn->Send("after close");
        EXPECT_FALSE(late.has_value());
        // Calling Close after the peer has closed is still expected to be harmless.
        conn->Close();
    }());
}

TEST_F(ConnectionTest, ReadsTextAndBinaryMessagesAndAnswersPings) {
    test::RunUntilDone(io, [&]() -> asio::awaitable<void> {
        auto conn = co_await connect();
        // The ping goes out before both data messages, yet Read returns only the two data
        // payloads, and the binary one keeps its embedded zero byte because the string is built
        // with an explicit length of 7. The pong must echo the ping's text.
        co_await server.SendPing("are you there");
        co_await server.SendRaw("text message");
        co_await server.SendRaw(std::string("bin\0ary", 7), true);
        auto first = co_await conn->Read();
        auto second = co_await conn->Read();
        CO_ASSERT_TRUE(first.has_value() && second.has_value());
        EXPECT_EQ(*first, "text message");
        EXPECT_EQ(*second, std::string("bin\0ary", 7));
        EXPECT_EQ(co_await server.NextPong(), "are you there");
        conn->Close();
    }());
}

}  // namespace
}  // namespace vesk::agent
