/*
 * Tests Process, which starts a child program with piped or inherited output. The tests cover
 * capturing both streams and the exit status, a null standard input, naming the ending signal,
 * signalling a whole process group, a missing program, and killing and reaping in the destructor.
 * Each test runs its coroutine on its own io_context through RunUntilDone.
 */
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "internal/utils/process.hpp"
#include "tests/support/run_until_done.hpp"

namespace vesk::utils {
namespace {

using namespace asio::experimental::awaitable_operators;

// Reads until end of stream; that ends async_read with an error, which kAsTuple hands back instead
// of throwing, so the error is dropped and the text kept.
asio::awaitable<std::string> readAll(asio::readable_pipe& pipe) {
    std::string out;
    co_await asio::async_read(pipe, asio::dynamic_buffer(out), kAsTuple);
    co_return out;
}

TEST(Process, CapturesBothStreamsAndTheExitStatus) {
    asio::io_context io;
    test::RunUntilDone(io, [&]() -> asio::awaitable<void> {
        Process p(io.get_executor());
        auto started = p.Start({.program = "bash", .args = {"-c", "echo out; echo err >&2; exit 3"}});
        CO_ASSERT_TRUE(started);
        // Both pipes are drained together so that neither can fill and block the child; Wait
        // follows once both have ended.
        auto [out, err] = co_await (readAll(p.Stdout()) && readAll(p.Stderr()));
        auto status = co_await p.Wait();
        EXPECT_EQ(out, "out\n");
        EXPECT_EQ(err, "err\n");
        EXPECT_EQ(status.Text(), "exit status 3");
        EXPECT_TRUE(p.Exited());
        // Once collected, the child can no longer be signalled.
        EXPECT_FALSE(p.Kill());
    }());
}

TEST(Process, StandardInputIsTheNullDevice) {
    asio::io_context io;
    test::RunUntilDone(io, [&]() -> asio::awaitable<void> {
        Process p(io.get_executor());
        // cat ends at once only because its input is already at end; it would block on an open
        // pipe.
        CO_ASSERT_TRUE(p.Start({.program = "cat"}));
        auto out = co_await readAll(p.Stdout());
        auto status = co_await p.Wait();
        EXPECT_EQ(out, "");
        EXPECT_TRUE(status.Success());
    }());
}

TEST(Process, NamesTheSignalThatEndedIt) {
    struct Case {
        int signal;
        const char* want;
    };
    for (auto c : {Case{SIGINT, "signal: interrupt"}, Case{SIGKILL, "signal: killed"},
                   Case{SIGTERM, "signal: terminated"}}) {
        SCOPED_TRACE(c.want);
        asio::io_context io;
        test::RunUntilDone(io, [&]() -> asio::awaitable<void> {
            Process p(io.get_executor());
            // A 30-second sleep is still running when signalled, so the status comes from the
            // signal rather than an exit.
            CO_ASSERT_TRUE(p.Start({.program = "sleep", .args = {"30"}, .captureOutput = false}));
            EXPECT_TRUE(p.Signal(c.signal));
            auto status = co_await p.Wait();
            EXPECT_EQ(status.Text(), c.want);
        }());
    }
}

TEST(Process, GroupSignalReachesTheShellsChildren) {
    // The background sleep inherits the pipes; only a signal to the whole group ends it, and
    // with it the pipe, promptly.
    asio::io_context io;
    test::RunUntilDone(
        io,
        [&]() -> asio::awaitable<void> {
            Process p(io.get_executor());
            CO_ASSERT_TRUE(p.Start({.program = "/bin/bash",
                                 .args = {"-c", "sleep 30 & echo started; wait"},
                                 .ownProcessGroup = true}));
            asio::streambuf line;
            // Waiting for the first line ensures the background sleep has started before the kill.
            co_await asio::async_read_until(p.Stdout(), line, '\n', kUseAwaitable);
            EXPECT_TRUE(p.Kill());
            // Awaits both the pipe's end and the exit. With the 5-second limit, far below the
            // 30-second sleep, passing shows that the group kill closed the pipe.
            auto [out, status] = co_await (readAll(p.Stdout()) && p.Wait());
            EXPECT_EQ(status.Text(), "signal: killed");
        }(),
        std::chrono::seconds(5));
}

TEST(Process, ReportsAMissingProgramAndLeavesNothingRunning) {
    asio::io_context io;
    // Start fails without the context running, so this test needs no RunUntilDone.
    Process p(io.get_executor());
    auto started = p.Start({.program = "vesk-no-such-program"});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Message(),
              "exec: \"vesk-no-such-program\": executable file not found in $PATH");
    EXPECT_FALSE(p.Started());
    EXPECT_FALSE(p.Kill());
    // An existing file that is not executable is not found, while "sh" is.
    EXPECT_FALSE(LookPath("/etc/passwd"));
    EXPECT_TRUE(LookPath("sh"));
}

TEST(Process, DestructorKillsAndReapsARunningChild) {
    asio::io_context io;
    pid_t pid = -1;
    {
        Process p(io.get_executor());
        ASSERT_TRUE(p.Start({.program = "sleep", .args = {"30"}, .captureOutput = false}));
        pid = p.Pid();
    }
    // Reaped: the id is no longer our child.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace vesk::utils
