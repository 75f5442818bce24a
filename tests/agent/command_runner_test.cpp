#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "internal/agent/command.hpp"
#include "internal/agent/command_runner.hpp"
#include "tests/support/run_until_done.hpp"

namespace vesk::agent {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Snapshot {
    std::string output;
    bool isError;
};

struct Outcome {
    Result<void> result;
    std::vector<Snapshot> snapshots;
    Clock::duration elapsed{};
};

asio::awaitable<void> record(Outcome* outcome, asio::io_context* io, std::string output,
                             bool isError, milliseconds delay) {
    outcome->snapshots.push_back({std::move(output), isError});
    if (delay.count() > 0) {
        asio::steady_timer t(*io, delay);
        co_await t.async_wait(kAsTuple);
    }
}

// Runs a template through the runner, optionally with a slow sender.
Outcome runTemplate(std::string_view tmpl, milliseconds sendDelay = milliseconds(0)) {
    asio::io_context io;
    Outcome outcome{Ok(), {}};
    auto spawn = createCommand(tmpl, std::nullopt);
    EXPECT_TRUE(spawn);
    auto send = [&](std::string output, bool isError) -> asio::awaitable<void> {
        return record(&outcome, &io, std::move(output), isError, sendDelay);
    };
    auto start = Clock::now();
    test::RunUntilDone(io, [&]() -> asio::awaitable<void> {
        auto process = std::make_shared<utils::Process>(io.get_executor());
        outcome.result = co_await runCommandWithStreaming(process, *spawn, send,
                                                          {milliseconds(200), milliseconds(100)});
    }());
    outcome.elapsed = Clock::now() - start;
    return outcome;
}

TEST(CommandRunner, SendsNothingForASilentSuccess) {
    auto r = runTemplate("true");
    EXPECT_TRUE(r.result);
    EXPECT_TRUE(r.snapshots.empty());
}

TEST(CommandRunner, FinalSnapshotCarriesTheFailure) {
    struct Case {
        std::string_view tmpl;
        std::string final;
    };
    const Case cases[] = {
        {"true; exit 2", "Command failed: exit status 2"},
        {"printf 'one\\ntwo\\n'; exit 3", "one\ntwo\nCommand failed: exit status 3"},
        {"true; kill -INT $$", "Command failed: signal: interrupt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tmpl);
        // Direct templates split on blanks; wrap the shell cases in a script with an operator.
        auto r = runTemplate(c.tmpl);
        EXPECT_TRUE(r.result);
        ASSERT_FALSE(r.snapshots.empty());
        EXPECT_EQ(r.snapshots.back().output, c.final);
        EXPECT_TRUE(r.snapshots.back().isError);
        for (size_t i = 0; i + 1 < r.snapshots.size(); ++i) {
            EXPECT_FALSE(r.snapshots[i].isError);
        }
    }
}

TEST(CommandRunner, PutsStandardOutputBeforeStandardErrorAndKeepsLineShapes) {
    auto r = runTemplate(
        "echo a; echo b >&2; sleep 0.05; echo c; printf 'crlf\\r\\n\\n\\nlast\\r'");
    EXPECT_TRUE(r.result);
    ASSERT_FALSE(r.snapshots.empty());
    EXPECT_EQ(r.snapshots.back().output, "a\nc\ncrlf\n\n\nlast\nb");
    EXPECT_FALSE(r.snapshots.back().isError);
    // Every live snapshot is whole: a prefix-consistent view of the same two streams.
    for (const auto& s : r.snapshots) {
        EXPECT_EQ(s.output.rfind("a", 0), 0u) << s.output;
    }
}

TEST(CommandRunner, ReportsAnOverlongLineAndKeepsTheProcessFlowing) {
    // 70,000 bytes without a line end on standard output, then more output on both streams;
    // the process must not block on a full pipe.
    auto r = runTemplate(
        "head -c 70000 /dev/zero | tr '\\0' x; echo; seq 1 100000; echo err-line >&2");
    EXPECT_TRUE(r.result);
    ASSERT_FALSE(r.snapshots.empty());
    EXPECT_EQ(r.snapshots.back().output,
              "Error reading output: line longer than 65535 bytes\nerr-line");
    EXPECT_FALSE(r.snapshots.back().isError);

    auto exact = runTemplate("head -c 65535 /dev/zero | tr '\\0' y");
    ASSERT_FALSE(exact.snapshots.empty());
    EXPECT_EQ(exact.snapshots.back().output, std::string(65535, 'y'));
}

TEST(CommandRunner, CutsOffABackgroundChildHoldingThePipes) {
    auto r = runTemplate("echo started; sleep 5 & true");
    EXPECT_TRUE(r.result);
    ASSERT_FALSE(r.snapshots.empty());
    EXPECT_EQ(r.snapshots.back().output, "started");
    // 200 ms for the pipes, 100 ms before returning, and process start-up.
    EXPECT_LT(r.elapsed, milliseconds(1500));
    EXPECT_GE(r.elapsed, milliseconds(300));
}

TEST(CommandRunner, SlowSenderCoalescesSnapshotsWithoutLosingLines) {
    auto r = runTemplate("seq 1 5000 | cat", milliseconds(20));
    EXPECT_TRUE(r.result);
    ASSERT_FALSE(r.snapshots.empty());
    std::string want;
    for (int i = 1; i <= 5000; ++i) {
        want += (i > 1 ? "\n" : "") + std::to_string(i);
    }
    EXPECT_EQ(r.snapshots.back().output, want);
    // Far fewer snapshots than lines: the reader waited while a snapshot was being written.
    EXPECT_LT(r.snapshots.size(), 200u);
}

// A connection that carries 100 MB/s: a snapshot takes as long as its size says.
asio::awaitable<void> sendAtHundredMegabytesPerSecond(std::vector<size_t>* sizes,
                                                      asio::io_context* io, std::string output) {
    sizes->push_back(output.size());
    asio::steady_timer wire(*io, std::chrono::microseconds(1 + output.size() / 100));
    co_await wire.async_wait(kAsTuple);
}

// Each snapshot holds all output so far. A reader that let one pipe's worth through per
// snapshot would send at least 150 snapshots and 700 MB here, however fast the command.
TEST(CommandRunner, LongOutputGoesOutInFewGrowingSnapshots) {
    asio::io_context io;
    auto spawn =
        createCommand("head -c 10000000 /dev/zero | tr '\\0' x | fold -w 50000", std::nullopt);
    ASSERT_TRUE(spawn);
    std::vector<size_t> sizes;
    auto send = [&](std::string output, bool) {
        return sendAtHundredMegabytesPerSecond(&sizes, &io, std::move(output));
    };
    test::RunUntilDone(io, [&]() -> asio::awaitable<void> {
        auto process = std::make_shared<utils::Process>(io.get_executor());
        auto result = co_await runCommandWithStreaming(process, *spawn, send,
                                                       {milliseconds(200), milliseconds(1)});
        EXPECT_TRUE(result);
    }());
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes.back(), 10000000u + 199u);
    size_t sent = 0;
    for (size_t size : sizes) {
        sent += size;
    }
    // Snapshots grow by what the command wrote while the previous one was on its way, so their
    // number grows with the logarithm of the output, not with it. (How fast they grow depends
    // on how fast the command writes, which a loaded machine slows down.)
    EXPECT_LT(sizes.size(), 100u) << sent;
    EXPECT_LT(sent, 400000000u) << sizes.size();
}

TEST(CommandRunner, ReportsAProgramThatCannotStart) {
    auto r = runTemplate("vesk-no-such-program --flag");
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().Message(),
              "failed to start command: exec: \"vesk-no-such-program\": executable file not "
              "found in $PATH");
    EXPECT_TRUE(r.snapshots.empty());
}

}  // namespace
}  // namespace vesk::agent
