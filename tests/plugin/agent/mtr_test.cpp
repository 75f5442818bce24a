/*
 * Tests MTRPlugin end to end against a scripted fake mtr placed first on PATH, and against the
 * real tool when it can open raw sockets. Runs go through RunPlugin with a command ID or through
 * ExecuteStreaming, and a Recorder keeps every callback in order. Tests check the arguments passed
 * to the tool, the table sent after each raw line, the final completing table, failed exits,
 * refused targets, a missing tool, stopping by command ID and asio cancellation. FakeMTR changes
 * the process-wide PATH, so its uses must not overlap.
 */
#include "internal/plugin/agent/mtr.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "internal/plugin/manager.hpp"
#include "internal/utils/asio.hpp"
#include "internal/utils/process.hpp"
#include "tests/plugin/agent/recorder.hpp"
#include "tests/support/run_until_done.hpp"

namespace vesk::plugin::agent {
namespace {

namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using test::Recorder;
using test::RunPlugin;

constexpr std::string_view kHeader =
    "Hop  Host                        Loss%  Snt    Last   Avg    Best   Wrst   StDev\n";

// If the file does not exist nothing is inserted and the result is empty; the target-refusal test
// relies on this to show the tool never ran.
std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Puts a scripted "mtr" first on the search path for the test's lifetime. The script
// records its arguments, prints the given raw output, then runs the given tail
// ("exit 0", "exit 3", "exec sleep 30").
class FakeMTR {
public:
    // The directory is named after the process id, so two live FakeMTR objects in one process
    // would share and overwrite it.
    FakeMTR(std::string_view raw, std::string_view tail) {
        dir = fs::temp_directory_path() / fmt::format("vesk-fake-mtr-{}", ::getpid());
        fs::create_directories(dir);
        {
            // Both streams close at the end of this block, so the script and raw file are fully
            // written before the script is made executable or run.
            std::ofstream(dir / "raw") << raw;
            std::ofstream script(dir / "mtr");
            // The script writes each argument on its own line into "args", which is how tests see
            // the exact argv mtr received.
            script << "#!/bin/sh\n"
                   << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                   << (dir / "args").string() << "'\n"
                   << "cat '" << (dir / "raw").string() << "'\n"
                   << tail << "\n";
        }
        // owner_all adds execute permission; without it the PATH lookup would skip the script.
        fs::permissions(dir / "mtr", fs::perms::owner_all);
        // PATH is saved, treating unset as empty, so the destructor can restore it; prepending the
        // directory makes the fake shadow any installed mtr.
        const char* path = std::getenv("PATH");
        savedPath = path != nullptr ? path : "";
        ::setenv("PATH", (dir.string() + ":" + savedPath).c_str(), 1);
    }
    // Restores PATH first, then removes the directory, ignoring errors so teardown cannot throw.
    ~FakeMTR() {
        ::setenv("PATH", savedPath.c_str(), 1);
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    // One argument per line.
    std::string Args() const { return readFile(dir / "args"); }

private:
    fs::path dir;
    std::string savedPath;
};

// Raw output of a two-hop route whose destination also answers the probes sent past it.
constexpr std::string_view kRaw =
    "x 0 33000\n"
    "h 0 192.0.2.1\n"
    "p 0 1500 33000\n"
    "x 1 33001\n"
    "h 1 198.51.100.2\r\n"
    "p 1 2500 33001\n"
    "x 2 33002\n"
    "h 2 198.51.100.2\n"
    "p 2 2600";  // the last line has no line feed

// Each test gets a fresh io_context and plugin.
class MTRTest : public ::testing::Test {
protected:
    asio::io_context io;
    MTRPlugin plugin;
};

// kRaw has nine lines, including one ending in CR LF and a last one with no line feed.
TEST_F(MTRTest, StreamsTableAfterEveryLineThenCompletes) {
    FakeMTR mtr(kRaw, "exit 0");
    Recorder recorder;
    std::optional<Result<void>> result;
    vesk::test::RunUntilDone(io,
                             RunPlugin(plugin, "192.0.2.9", "mtr-1", recorder.Callback(), result));
    ASSERT_TRUE(result && result->has_value()) << result->error().Message();
    // The target is passed as the last separate argument after "--raw -c 10".
    EXPECT_EQ(mtr.Args(), "--raw\n-c\n10\n192.0.2.9\n");

    // Nine lines, nine tables; then the final table, which also completes the run.
    ASSERT_EQ(recorder.calls.size(), 10u);
    for (std::size_t i = 0; i < 9; ++i) {
        EXPECT_FALSE(recorder.calls[i].isError);
        EXPECT_FALSE(recorder.calls[i].isComplete);
    }
    // After only "x 0 33000", hop 0 has one probe sent and no reply.
    EXPECT_EQ(recorder.calls[0].text, std::string(kHeader) +
                                          "0    (waiting for reply)        100.0%   1  "
                                          "   ???    ???    ???    ???    ???\n");
    // The CR on hop 1's line does not appear in the address, and hop 2 repeats hop 1's address, so
    // it is not listed. The unterminated last line is still read, as the ninth table shows.
    std::string final = std::string(kHeader) +
                        "0    192.0.2.1                    0.0%   1     1.5    1.5    1.5    "
                        "1.5    0.0\n"
                        "1    198.51.100.2                 0.0%   1     2.5    2.5    2.5    "
                        "2.5    0.0\n";
    // The ninth per-line table already equals the completing one, so the final call repeats it
    // with isComplete set.
    EXPECT_EQ(recorder.calls[8].text, final);
    EXPECT_EQ(recorder.calls[9].text, final);
    EXPECT_FALSE(recorder.calls[9].isError);
    EXPECT_TRUE(recorder.calls[9].isComplete);
    // The run's process left the manager's table when the run ended.
    EXPECT_FALSE(StopPluginCommand("mtr-1"));
}

// A nonzero exit becomes the run's error with its status; the one per-line table is sent, and no
// final table follows.
TEST_F(MTRTest, FailedExitIsReturnedWithoutFinalTable) {
    FakeMTR mtr("x 0 1\n", "exit 3");
    Recorder recorder;
    std::optional<Result<void>> result;
    vesk::test::RunUntilDone(io,
                             RunPlugin(plugin, "192.0.2.9", "mtr-2", recorder.Callback(), result));
    ASSERT_TRUE(result && !result->has_value());
    EXPECT_EQ(result->error().Message(), "mtr command failed: exit status 3");
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_FALSE(recorder.Last().isComplete);
}

// Targets starting with '-' are refused before anything starts, so mtr could not take them as
// options; the refusal is a single error callback that also completes.
TEST_F(MTRTest, TargetIsOneArgumentAndNeverAnOption) {
    FakeMTR mtr("", "exit 0");
    for (std::string target : {"-r", "--report", "-"}) {
        SCOPED_TRACE(target);
        Recorder recorder;
        std::optional<Result<void>> result;
        vesk::test::RunUntilDone(io,
                                 RunPlugin(plugin, target, "mtr-3", recorder.Callback(), result));
        ASSERT_TRUE(result && !result->has_value());
        EXPECT_EQ(result->error().Message(), "invalid target");
        ASSERT_EQ(recorder.calls.size(), 1u);
        EXPECT_EQ(recorder.Last().text, "Invalid target");
        EXPECT_TRUE(recorder.Last().isError);
        EXPECT_TRUE(recorder.Last().isComplete);
        EXPECT_EQ(mtr.Args(), "");  // nothing ran
    }

    Recorder recorder;
    std::optional<Result<void>> result;
    // On the command-ID entry, spaces and shell characters pass through unchanged as one argv
    // element, since no shell is involved.
    vesk::test::RunUntilDone(io, RunPlugin(plugin, "a b;c", "mtr-3", recorder.Callback(), result));
    EXPECT_EQ(mtr.Args(), "--raw\n-c\n10\na b;c\n");
}

// Drives the entry that takes no command ID.
asio::awaitable<void> runStreaming(MTRPlugin& plugin, std::string target, Recorder& recorder,
                                   std::optional<Result<void>>& result) {
    result = co_await plugin.ExecuteStreaming(std::move(target), recorder.Callback());
}

// ExecuteStreaming strips characters such as '$', '(', ')', ';', '|', '&' and the outer spaces,
// keeping inner spaces, so " $(a b);| " reaches mtr as "a b".
TEST_F(MTRTest, StreamingEntryCleansTargetAndChecksTool) {
    {
        FakeMTR mtr("", "exit 0");
        Recorder recorder;
        std::optional<Result<void>> result;
        vesk::test::RunUntilDone(io, runStreaming(plugin, " $(a b);| ", recorder, result));
        ASSERT_TRUE(result && result->has_value());
        EXPECT_EQ(mtr.Args(), "--raw\n-c\n10\na b\n");

        // Targets that become empty after stripping, or start with '-' (as " -x" and "$-x" do),
        // are refused.
        for (std::string target : {"", " ;|& ", " -x", "$-x"}) {
            SCOPED_TRACE(target);
            Recorder refused;
            vesk::test::RunUntilDone(io, runStreaming(plugin, target, refused, result));
            ASSERT_TRUE(result && !result->has_value());
            EXPECT_EQ(result->error().Message(), "invalid target");
            ASSERT_EQ(refused.calls.size(), 1u);
            EXPECT_EQ(refused.Last().text, "Invalid target");
        }
    }

    // With PATH pointing nowhere, the two entries fail differently.
    const char* path = std::getenv("PATH");
    std::string saved = path != nullptr ? path : "";
    ::setenv("PATH", "/nonexistent", 1);
    Recorder recorder;
    std::optional<Result<void>> streamed;
    vesk::test::RunUntilDone(io, runStreaming(plugin, "192.0.2.9", recorder, streamed));
    std::optional<Result<void>> withID;
    Recorder silent;
    vesk::test::RunUntilDone(io,
                             RunPlugin(plugin, "192.0.2.9", "mtr-4", silent.Callback(), withID));
    ::setenv("PATH", saved.c_str(), 1);

    ASSERT_TRUE(streamed && !streamed->has_value());
    EXPECT_EQ(streamed->error().Message(), "mtr command not found on system");
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.Last().text, "MTR command not found on system");
    EXPECT_TRUE(recorder.Last().isError);
    EXPECT_TRUE(recorder.Last().isComplete);
    // The ID entry does not look the tool up first: the start fails, and nothing is called.
    ASSERT_TRUE(withID && !withID->has_value());
    EXPECT_TRUE(withID->error().Message().starts_with("failed to start mtr command: "))
        << withID->error().Message();
    EXPECT_TRUE(silent.calls.empty());
}

// Stops the run from outside, as the receive loop does, once its first table arrived.
struct StopOnFirstTable {
    StopOnFirstTable(asio::io_context& io, std::string commandID)
        : io(io), commandID(std::move(commandID)) {}

    asio::io_context& io;
    std::string commandID;
    bool stopped = false;
    bool known = false;
    Recorder recorder;

    StreamingCallback Callback() {
        return [this](const std::string& text, bool isError, bool isComplete) {
            recorder.calls.push_back({text, isError, isComplete});
            // Only the first table triggers a stop; later callbacks are just recorded.
            if (!stopped) {
                stopped = true;
                asio::post(io, [this] { known = StopPluginCommand(commandID); });
            }
        };
    }
};

// "exec sleep 30" replaces the shell, so the process left to kill is the sleeper itself. Finishing
// within 3 s shows it was killed rather than waited for.
TEST_F(MTRTest, StopKillsTheToolAtOnce) {
    FakeMTR mtr("x 0 1\n", "exec sleep 30");
    StopOnFirstTable stop{io, "mtr-5"};
    std::optional<Result<void>> result;
    auto start = std::chrono::steady_clock::now();
    vesk::test::RunUntilDone(io, RunPlugin(plugin, "192.0.2.9", "mtr-5", stop.Callback(), result),
                             5s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_TRUE(stop.known);
    ASSERT_TRUE(result && !result->has_value());
    // A killed tool is reported as a failure, and no final table follows the first one.
    EXPECT_EQ(result->error().Message(), "mtr command failed: signal: killed");
    EXPECT_EQ(stop.recorder.calls.size(), 1u);
}

// kAsTuple returns the cancellation as a value instead of throwing, so the wait completes cleanly
// when the timer is cancelled.
asio::awaitable<void> waitForTrigger(asio::steady_timer& trigger) {
    co_await trigger.async_wait(kAsTuple);
}

asio::awaitable<void> runUntilTriggered(MTRPlugin& plugin, StreamingCallback callback,
                                        asio::steady_timer& trigger,
                                        std::optional<Result<void>>& result) {
    // The awaitable `||` finishes when either side does and cancels the other, so ending the
    // trigger wait cancels the plugin run.
    co_await (RunPlugin(plugin, "192.0.2.9", "mtr-6", std::move(callback), result) ||
              waitForTrigger(trigger));
}

// A caller that gives up on the run (here: a race it lost) cancels it through asio's
// cancellation; the plugin then kills the tool and says so instead of failing.
TEST_F(MTRTest, CancelledRunKillsToolAndSaysSo) {
    FakeMTR mtr("x 0 1\n", "exec sleep 30");
    asio::steady_timer trigger(io, asio::steady_timer::time_point::max());
    Recorder recorder;
    auto record = recorder.Callback();
    auto cancelOnFirstTable = [&](const std::string& text, bool isError, bool isComplete) {
        record(text, isError, isComplete);
        trigger.cancel();
    };
    std::optional<Result<void>> result;
    auto start = std::chrono::steady_clock::now();
    vesk::test::RunUntilDone(io, runUntilTriggered(plugin, cancelOnFirstTable, trigger, result),
                             5s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ASSERT_TRUE(result && result->has_value());
    ASSERT_EQ(recorder.calls.size(), 2u);
    EXPECT_EQ(recorder.Last().text, "MTR execution cancelled");
    EXPECT_FALSE(recorder.Last().isError);
    EXPECT_TRUE(recorder.Last().isComplete);
}

// Live runs need mtr and its raw sockets (root or CAP_NET_RAW, or a privileged mtr-packet
// helper); both tests skip otherwise.
class LiveMTRTest : public MTRTest {
protected:
    // The check runs once per test process, on the first SetUp, and its result is shared by both
    // live tests.
    void SetUp() override {
        static const std::string skipReason = whyMTRCannotRun();
        if (!skipReason.empty()) {
            GTEST_SKIP() << skipReason;
        }
    }

    // Empty when mtr can trace here; asked once, since a trial run of mtr takes seconds.
    static std::string whyMTRCannotRun() {
        // Gives the reason to skip, or an empty string if mtr can run.
        if (!IsCommandAvailable("mtr")) {
            return "mtr is not installed: skipping live mtr tests";
        }
        // If this process can open a raw ICMP socket, mtr started from it can trace, so no trial
        // run is needed.
        int raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
        if (raw >= 0) {
            ::close(raw);
            return "";
        }
        asio::io_context io;
        utils::Process trial(io.get_executor());
        // Otherwise a one-cycle trace of loopback decides; its output is not captured because only
        // the exit status matters.
        auto started = trial.Start(
            {.program = "mtr", .args = {"--raw", "-c", "1", "127.0.0.1"}, .captureOutput = false});
        if (!started) {
            return "mtr cannot be started: " + started.error().Message();
        }
        std::optional<utils::ExitStatus> status;
        vesk::test::RunUntilDone(io, waitFor(trial, status), 15s);
        // A trial that times out or exits unsuccessfully is taken as mtr lacking socket access.
        if (!status || !status->Success()) {
            return "mtr cannot open its sockets here (it needs root or CAP_NET_RAW): skipping "
                   "live mtr tests";
        }
        return "";
    }

    static asio::awaitable<void> waitFor(utils::Process& process,
                                         std::optional<utils::ExitStatus>& status) {
        status = co_await process.Wait();
    }
};

// A full ten-cycle run on loopback, given up to 60 s.
TEST_F(LiveMTRTest, TracesLoopback) {
    Recorder recorder;
    std::optional<Result<void>> result;
    vesk::test::RunUntilDone(
        io, RunPlugin(plugin, "127.0.0.1", "live-1", recorder.Callback(), result), 60s);
    ASSERT_TRUE(result && result->has_value()) << result->error().Message();
    ASSERT_GE(recorder.calls.size(), 2u);
    EXPECT_TRUE(recorder.Last().isComplete);
    const auto& table = recorder.Last().text;
    // Loopback is one hop: the probes past it repeat its address and are not listed.
    static const std::regex kTable(
        "Hop  Host {24}Loss%  Snt    Last   Avg    Best   Wrst   StDev\n"
        "0    127\\.0\\.0\\.1 {18}[ 0-9]{3}\\.\\d%  10 ( [ 0-9]{4}\\.\\d){5}\n");
    EXPECT_TRUE(std::regex_match(table, kTable)) << table;
}

// Against the real tool, a stop after the first table must end the run within 5 s and report it as
// killed.
TEST_F(LiveMTRTest, StopKillsMTRAtOnce) {
    StopOnFirstTable stop{io, "live-2"};
    std::optional<Result<void>> result;
    auto start = std::chrono::steady_clock::now();
    vesk::test::RunUntilDone(io, RunPlugin(plugin, "127.0.0.1", "live-2", stop.Callback(), result),
                             20s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(stop.known);
    ASSERT_TRUE(result && !result->has_value());
    EXPECT_EQ(result->error().Message(), "mtr command failed: signal: killed");
}

}  // namespace
}  // namespace vesk::plugin::agent
