/*
 * Drives RunReconnectLoop with a scripted connect function instead of a network client, recording
 * when each attempt happens. A deque of results decides what each attempt returns. The io_context
 * is run one handler at a time until enough attempts have been recorded, because the loop itself
 * never returns. The tests then check the spacing between attempts and the exact log lines,
 * including which lines a log level of ERROR lets through.
 */
#include <chrono>
#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "cmd/agent/reconnect.hpp"
#include "internal/utils/asio.hpp"
#include "tests/support/log_capture.hpp"

namespace vesk::cmd {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Answers connection attempts from a script and records when each one came.
struct ScriptedServer {
    // Results are consumed front to back, one per attempt, so the deque must hold at least as many
    // entries as attempts the test lets run.
    std::deque<Result<void>> outcomes;
    std::vector<Clock::time_point> attempts;

    ConnectFunction Connect() {
        // The lambda is not itself a coroutine. It passes this to a static coroutine, whose
        // parameter is stored in the coroutine frame, so the frame does not depend on the closure
        // object staying alive.
        return [this]() -> asio::awaitable<Result<void>> { return attempt(this); };
    }
    static asio::awaitable<Result<void>> attempt(ScriptedServer* self) {
        // The time is recorded before the result is taken, so the gaps below measure when attempts
        // start.
        self->attempts.push_back(Clock::now());
        auto next = std::move(self->outcomes.front());
        self->outcomes.pop_front();
        co_return next;
    }
};

TEST(ReconnectLoop, WaitsLongerAfterAFailureThanAfterAClosedConnection) {
    test::LogCapture logs;
    asio::io_context io;
    ScriptedServer server;
    // The script is a failure, a connection that later ended, another failure, then another ended
    // connection. This makes the loop alternate between its two waits.
    server.outcomes = {Error::Wrap("failed to connect to server", Error("connection refused")),
                       Ok(), Error("invalid handshake acknowledgment"), Ok()};
    const ReconnectDelays delays{.afterFailure = milliseconds(200), .afterClose = milliseconds(50)};

    auto start = Clock::now();
    asio::co_spawn(io, RunReconnectLoop(server.Connect(), delays), asio::detached);
    // The loop never returns; run until the fourth attempt has been made.
    while (server.attempts.size() < 4 && Clock::now() - start < std::chrono::seconds(10)) {
        // Running a single handler at a time lets the loop check the attempt count between
        // handlers and stop right after the fourth attempt. The 10-second limit keeps a broken
        // loop from hanging the test.
        io.run_one_for(milliseconds(100));
    }
    ASSERT_EQ(server.attempts.size(), 4u);
    EXPECT_LT(server.attempts[0] - start, milliseconds(50));  // the first attempt is immediate
    auto gap = [&](size_t i) { return server.attempts[i] - server.attempts[i - 1]; };
    // After each failure the gap is at least the 200 ms failure delay. After the successful
    // connection it lies between the 50 ms close delay and 200 ms.
    EXPECT_GE(gap(1), milliseconds(200));
    EXPECT_GE(gap(2), milliseconds(50));
    EXPECT_LT(gap(2), milliseconds(200));
    EXPECT_GE(gap(3), milliseconds(200));

    std::vector<std::string> messages;
    for (const auto& line : logs.Lines()) {
        // Position 28 is past the 8-character level tag and the 20-character timestamp, so the
        // first ": " after it ends the source location. Each captured line keeps its trailing
        // newline.
        messages.push_back(line.substr(line.find(": ", 28) + 2));
    }
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "Connection failed: failed to connect to server: connection refused\n",
                            "Retrying in 10 seconds...\n",
                            "Connection closed, retrying in 5 seconds...\n",
                            "Connection failed: invalid handshake acknowledgment\n",
                            "Retrying in 10 seconds...\n",
                            "Connection closed, retrying in 5 seconds...\n",
                        }));
    EXPECT_TRUE(logs.Lines()[0].starts_with("[ERROR] "));
    EXPECT_TRUE(logs.Lines()[1].starts_with("[INFO]  "));
}

// With only ERROR enabled, the INFO lines "Retrying in 10 seconds..." and "Connection closed,
// retrying..." are dropped. Out of three attempts, only the one failure is logged.
TEST(ReconnectLoop, AtLevelErrorOnlyFailuresAreLogged) {
    test::LogCapture logs(logger::LogLevel::ERROR);
    asio::io_context io;
    ScriptedServer server;
    server.outcomes = {Error("refused"), Ok(), Ok()};
    // Both delays are 1 ms, so three attempts happen almost at once.
    asio::co_spawn(io,
                   RunReconnectLoop(server.Connect(), {milliseconds(1), milliseconds(1)}),
                   asio::detached);
    auto start = Clock::now();
    while (server.attempts.size() < 3 && Clock::now() - start < std::chrono::seconds(10)) {
        io.run_one_for(milliseconds(100));
    }
    ASSERT_EQ(logs.Lines().size(), 1u);
    EXPECT_TRUE(logs.Lines()[0].ends_with("Connection failed: refused\n"));
}

}  // namespace
}  // namespace vesk::cmd
