// The agent against a server that drops and restores the connection every few hundred
// milliseconds while runs start, stream and stop.

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>

#include "cmd/agent/reconnect.hpp"
#include "internal/agent/client.hpp"
#include "internal/logger/global.hpp"
#include "tests/support/co_assert.hpp"
#include "tests/support/agent_runs.hpp"
#include "tests/support/fake_agent_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_until_done.hpp"
#include "tests/support/wait_for.hpp"

namespace vesk::agent {
namespace {

namespace json = boost::json;
using test::childProcesses;
using test::executeRequest;
using test::openDescriptors;
using test::stopRequest;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kStreamLines = 3000;

constexpr const char* kConfig = R"(
server: {host: 127.0.0.1, port: PORT}
commands:
  echo: {template: echo}
  stream: {template: seq 1 3000, ignore_target: true}
  slow: {template: "sleep 0.2; echo done", ignore_target: true}
  long: {template: "echo started; exec sleep 30", ignore_target: true}
)";

std::chrono::seconds soakDuration() {
    const char* text = std::getenv("VESK_SOAK_SECONDS");
    int seconds = text != nullptr ? std::atoi(text) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 50);
}

std::string expectedStream() {
    std::string text;
    for (int i = 1; i <= kStreamLines; ++i) {
        text += fmt::format("{}{}", i > 1 ? "\n" : "", i);
    }
    return text;
}

// What the server saw of the runs of one connection.
struct Seen {
    std::map<std::string, int> completions;
    std::map<std::string, std::string> lastOutput;
    int malformed = 0;
};

// Reads the connection's messages until every run in `ids` has completed or the time ran out.
// Stops the run `toStop` once it has shown output, so that the stop cannot overtake its start.
asio::awaitable<Seen> collect(test::FakeAgentServer& server, std::set<std::string> ids,
                              std::string toStop) {
    Seen seen;
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!ids.empty() && Clock::now() < deadline) {
        auto raw = co_await server.NextMessage(milliseconds(1000));
        if (!raw) {
            continue;
        }
        boost::system::error_code ec;
        auto value = json::parse(*raw, ec);
        if (ec || !value.is_object() || !value.as_object().contains("command_id")) {
            seen.malformed++;
            continue;
        }
        auto& message = value.as_object();
        std::string id(message.at("command_id").as_string());
        if (message.at("is_complete").as_bool()) {
            seen.completions[id]++;
            ids.erase(id);
        } else {
            seen.lastOutput[id] = std::string(message.at("output").as_string());
        }
        if (id == toStop) {
            co_await server.SendJson(stopRequest(toStop));
            toStop.clear();
        }
    }
    co_return seen;
}

class SoakTest : public ::testing::Test {
protected:
    std::shared_ptr<Client> makeClient() {
        std::string text = kConfig;
        text.replace(text.find("PORT"), 4, std::to_string(server.Port()));
        auto cfg = std::make_shared<const config::AgentConfig>(*config::ParseAgentConfig(text));
        ClientOptions options;
        options.runnerTimings.completionPause = milliseconds(20);
        options.stopGracePeriods = {milliseconds(50), milliseconds(100)};
        // Targets are run ids; none must reach a real resolver.
        options.resolve =
            [](std::string,
               std::string) -> asio::awaitable<Result<std::vector<asio::ip::address>>> {
            co_return Error("no resolver in this test");
        };
        return NewClientWithConfig(io.get_executor(), cfg, std::move(options));
    }

    asio::io_context io;
    test::FakeAgentServer server{io};
};

TEST_F(SoakTest, SurvivesConnectionsDroppedWhileRunsStreamAndStop) {
    test::LogCapture logs(logger::LogLevel::WARN);
    auto client = makeClient();
    auto connect = [client]() { return client->ConnectToServer(); };
    logger::SpawnLogged(io.get_executor(),
                        cmd::RunReconnectLoop(connect, {milliseconds(20), milliseconds(20)}),
                        "reconnect loop");
    const auto duration = soakDuration();
    const std::string stream = expectedStream();
    int stableCycles = 0;
    int droppedCycles = 0;

    test::RunUntilDone(
        io,
        [&]() -> asio::awaitable<void> {
            std::mt19937 random(8);  // fixed seed: every run of the test drops at the same points
            co_await server.AcceptHandshake();
            const size_t idleDescriptors = openDescriptors();  // one connection up, no run
            auto end = Clock::now() + duration;
            std::string unstoppedLong;  // a long run whose connection was dropped
            std::vector<std::string> droppedLongs;
            for (int cycle = 0; Clock::now() < end; ++cycle) {
                if (cycle > 0) {
                    co_await server.AcceptHandshake();
                }
                // A run started on an earlier connection is stopped from this one.
                if (!unstoppedLong.empty()) {
                    co_await server.SendJson(stopRequest(unstoppedLong));
                    unstoppedLong.clear();
                }
                std::set<std::string> ids;
                for (int i = 0; i < 3; ++i) {
                    auto id = fmt::format("echo-{}-{}", cycle, i);
                    ids.insert(id);
                    co_await server.SendJson(executeRequest(id, "echo", id));
                }
                const auto streamId = fmt::format("stream-{}", cycle);
                const auto longId = fmt::format("long-{}", cycle);
                for (const auto& [id, name] : {std::pair{streamId, "stream"},
                                               std::pair{fmt::format("slow-{}", cycle), "slow"},
                                               std::pair{longId, "long"}}) {
                    ids.insert(id);
                    co_await server.SendJson(executeRequest(id, name));
                }

                if (cycle % 3 == 0) {
                    // This connection stays up: every run started on it must complete on it.
                    ++stableCycles;
                    auto seen = co_await collect(server, ids, longId);
                    EXPECT_EQ(seen.malformed, 0);
                    for (const auto& id : ids) {
                        EXPECT_EQ(seen.completions[id], 1) << "cycle " << cycle << ", run " << id;
                    }
                    EXPECT_EQ(seen.lastOutput[streamId], stream) << "cycle " << cycle;
                } else {
                    // Dropped at once or after up to 400 ms, mid-stream; now and then politely.
                    ++droppedCycles;
                    unstoppedLong = longId;
                    droppedLongs.push_back(longId);
                    asio::steady_timer pause(io, milliseconds(random() % 400));
                    co_await pause.async_wait(kAsTuple);
                }
                if (cycle % 7 == 1) {
                    co_await server.Close(1001);
                } else {
                    server.Drop();
                }
                if (::testing::Test::HasFailure()) {
                    break;
                }
            }

            co_await server.AcceptHandshake();
            // Once more for every long run of a dropped connection: a stop that reached the agent
            // before the run had started its process found nothing to stop.
            for (const auto& id : droppedLongs) {
                co_await server.SendJson(stopRequest(id));
            }
            // Every run ends on its own or by its stop: no child and no descriptor stays behind.
            auto settled = Clock::now() + std::chrono::seconds(10);
            co_await test::WaitFor(
                [&] {
                    return Clock::now() > settled ||
                           (childProcesses() == 0 && openDescriptors() == idleDescriptors);
                },
                milliseconds(20));
            EXPECT_EQ(childProcesses(), 0u);
            EXPECT_EQ(openDescriptors(), idleDescriptors);
            co_await server.Close(1001);
        }(),
        duration + std::chrono::seconds(90));

    EXPECT_GT(stableCycles, 3);
    EXPECT_GT(droppedCycles, 6);
    EXPECT_FALSE(logs.Contains("failed with")) << logs.Text();
    std::printf("soak: %d cycles kept up, %d dropped, over %lld s\n", stableCycles, droppedCycles,
                static_cast<long long>(duration.count()));
}

}  // namespace
}  // namespace vesk::agent
