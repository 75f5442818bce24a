#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include "internal/agent/active_commands.hpp"
#include "internal/agent/command.hpp"
#include "tests/support/run_until_done.hpp"

namespace vesk::agent {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct StopOutcome {
    std::string status;
    Clock::duration elapsed{};
};

// Starts the template as the agent would, stops it, and waits for it to end.
StopOutcome startAndStop(std::string_view tmpl) {
    asio::io_context io;
    ActiveCommands active(io.get_executor());
    StopOutcome outcome;
    test::RunUntilDone(io, [&]() -> asio::awaitable<void> {
        auto process = std::make_shared<utils::Process>(io.get_executor());
        active.Store("id", {process, std::string(tmpl)});
        CO_ASSERT_TRUE(process->Start(*createCommand(tmpl, std::nullopt)));
        // Wait until the shell has set itself up (its first output), then stop it.
        std::string first;
        co_await asio::async_read(process->Stdout(), asio::dynamic_buffer(first),
                                  asio::transfer_exactly(1), kAsTuple);
        auto start = Clock::now();
        EXPECT_TRUE(active.Stop("id"));
        auto status = co_await process->Wait();
        outcome = {status.Text(), Clock::now() - start};
        // Everything in the group is gone: nothing holds the pipe open any more.
        std::string rest;
        co_await asio::async_read(process->Stdout(), asio::dynamic_buffer(rest), kAsTuple);
    }());
    return outcome;
}

TEST(StopCommand, InterruptsAPlainCommand) {
    auto r = startAndStop("echo ready; sleep 30");
    EXPECT_EQ(r.status, "signal: interrupt");
    EXPECT_LT(r.elapsed, milliseconds(500));
}

TEST(StopCommand, KillsACommandThatIgnoresTheInterruptAfterOneSecond) {
    auto r = startAndStop("trap '' INT; echo ready; sleep 30 & wait");
    EXPECT_EQ(r.status, "signal: killed");
    EXPECT_GE(r.elapsed, milliseconds(950));
    EXPECT_LT(r.elapsed, milliseconds(2000));
}

TEST(StopCommand, KillsAPipelineAfterHalfASecondAndReachesEveryMember) {
    // The interrupt reaches the whole group; the trap keeps the shell alive until the kill.
    auto r = startAndStop("trap '' INT; echo ready; sleep 30 | cat");
    EXPECT_EQ(r.status, "signal: killed");
    EXPECT_GE(r.elapsed, milliseconds(450));
    EXPECT_LT(r.elapsed, milliseconds(1500));
}

TEST(StopCommand, FindsNothingToStopForUnknownOrUnstartedCommands) {
    asio::io_context io;
    ActiveCommands active(io.get_executor());
    EXPECT_FALSE(active.Stop("never-seen"));
    active.Store("plugin-run", {nullptr, "plugin:tcping 192.0.2.1:80"});
    EXPECT_FALSE(active.Stop("plugin-run"));
    auto process = std::make_shared<utils::Process>(io.get_executor());
    active.Store("not-started", {process, "sleep 1"});
    EXPECT_FALSE(active.Stop("not-started"));
    active.Remove("not-started");
    EXPECT_FALSE(active.Contains("not-started"));
}

TEST(StopCommand, StopOfAnEndedCommandDoesNothing) {
    asio::io_context io;
    ActiveCommands active(io.get_executor());
    test::RunUntilDone(io, [&]() -> asio::awaitable<void> {
        auto process = std::make_shared<utils::Process>(io.get_executor());
        active.Store("id", {process, "true"});
        CO_ASSERT_TRUE(process->Start({.program = "true", .captureOutput = false}));
        co_await process->Wait();
        EXPECT_TRUE(active.Stop("id"));  // found, but neither signal reaches anything
        EXPECT_TRUE(process->Exited());
    }());
}

}  // namespace
}  // namespace vesk::agent
