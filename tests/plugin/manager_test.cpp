/*
 * Tests the plugin manager through its free functions: a plugin whose factory is registered during
 * static initialisation is found under the name it reports, runs get their command id or a
 * streamed refusal, stopping a registered process kills it or just forgets it, and SanitizeTarget
 * and IsCommandAvailable are checked on fixed inputs. EchoPlugin's busy flag is state shared by
 * all tests, since the factory hands out one static instance; the run test sets it around single
 * calls and clears it right after, so later calls find the plugin accepting again.
 */
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "internal/plugin/manager.hpp"
#include "tests/support/run_until_done.hpp"

namespace vesk::plugin {
namespace {

// One invocation of a StreamingCallback, kept field by field so a test can check each output and
// its flags after the run.
struct Call {
    std::string output;
    bool isError;
    bool isComplete;
};

// Records the callback's calls.
struct Recorder {
    // Calls in the order the plugin made them.
    std::vector<Call> calls;
    // The lambda captures this, so the Recorder must outlive every call made through it; the tests
    // keep it on the coroutine frame across the co_await.
    StreamingCallback Callback() {
        return [this](const std::string& output, bool isError, bool isComplete) {
            calls.push_back({output, isError, isComplete});
        };
    }
};

// A plugin that echoes its target, optionally with the command id, and can refuse.
class EchoPlugin : public PluginWithID, public PluginWithQueueControl {
public:
    explicit EchoPlugin(std::string name) : name(std::move(name)) {}

    asio::awaitable<Result<std::string>> Execute(std::string target) override { co_return target; }
    asio::awaitable<Result<void>> ExecuteStreaming(std::string target,
                                                   StreamingCallback callback) override {
        callback(target, false, true);
        co_return Ok();
    }
    asio::awaitable<Result<void>> ExecuteStreamingWithID(std::string target, std::string commandID,
                                                         StreamingCallback callback) override {
        callback(commandID + ":" + target, false, true);
        co_return Ok();
    }
    // Refuses only while busy is set; the message is the single error output the refusal test
    // expects through the callback.
    QueueDecision CheckQueueLimit() override { return {!busy, "Busy, try later\n"}; }
    std::string GetDescription() const override { return "echo"; }
    std::string GetName() const override { return name; }

    // Public so tests can toggle it through echoPlugin().
    bool busy = false;

private:
    std::string name;
};

// Registered during static initialisation, like the built-in plugins, under a name that
// differs from the one it reports.
const bool registered = [] {
    RegisterAgentPlugin("echo-registration", [] {
        // Static, so every factory call returns the same object and a busy flag set through one
        // pointer is seen by the manager's runs.
        static auto instance = std::make_shared<EchoPlugin>("echo");
        return instance;
    });
    return true;
}();

// Null when no plugin named "echo" is held or when it is not an EchoPlugin.
std::shared_ptr<EchoPlugin> echoPlugin() {
    return std::dynamic_pointer_cast<EchoPlugin>(GetManager().GetPlugin("echo"));
}

TEST(Manager, KeepsRegisteredPluginsUnderTheirOwnName) {
    auto names = GetRegisteredPlugins();
    EXPECT_NE(std::find(names.begin(), names.end(), "echo"), names.end());
    // The name passed to RegisterAgentPlugin is not a lookup key; only GetName() is.
    EXPECT_EQ(GetManager().GetPlugin("echo-registration"), nullptr);
    ASSERT_NE(echoPlugin(), nullptr);
}

TEST(Manager, RunsAPluginWithItsCommandIDOrRefusesIt) {
    asio::io_context io;
    test::RunUntilDone(io, []() -> asio::awaitable<void> {
        Recorder rec;
        auto run = co_await ExecutePluginCommand("echo", "192.0.2.1", "id-1", rec.Callback());
        EXPECT_TRUE(run);
        // CO_ASSERT rather than EXPECT, so the indexing below never reads past the end.
        CO_ASSERT_TRUE(rec.calls.size() == 1);
        EXPECT_EQ(rec.calls[0].output, "id-1:192.0.2.1");
        EXPECT_TRUE(rec.calls[0].isComplete);

        echoPlugin()->busy = true;
        Recorder refused;
        auto refusedRun = co_await ExecutePluginCommand("echo", "x", "id-2", refused.Callback());
        echoPlugin()->busy = false;
        // A refusal still counts as a successful call: the caller learns of it only through the
        // callback.
        EXPECT_TRUE(refusedRun);
        CO_ASSERT_TRUE(refused.calls.size() == 1);
        EXPECT_EQ(refused.calls[0].output, "Busy, try later\n");
        EXPECT_TRUE(refused.calls[0].isError);
        EXPECT_TRUE(refused.calls[0].isComplete);

        // A refusal without a callback is silent and no error.
        echoPlugin()->busy = true;
        auto silent = co_await ExecutePluginCommand("echo", "x", "id-3", nullptr);
        echoPlugin()->busy = false;
        EXPECT_TRUE(silent);
    }());
}

// An unknown name passes the queue check; it fails only when run, and the callback is never
// called.
TEST(Manager, UnknownPluginPassesTheQueueCheckAndFailsByName) {
    EXPECT_TRUE(CheckPluginQueueLimit("nope").canExecute);
    asio::io_context io;
    test::RunUntilDone(io, []() -> asio::awaitable<void> {
        Recorder rec;
        auto run = co_await ExecutePluginCommand("nope", "x", "id", rec.Callback());
        CO_ASSERT_FALSE(run);
        EXPECT_EQ(run.error().Message(), "plugin 'nope' not found");
        EXPECT_TRUE(rec.calls.empty());
    }());
}

TEST(Manager, StopKillsTheRegisteredProcessAtOnce) {
    asio::io_context io;
    test::RunUntilDone(io, [&]() -> asio::awaitable<void> {
        auto process = std::make_shared<utils::Process>(io.get_executor());
        GetManager().RegisterActiveCommand("run-1", process);
        // sh ignores the interrupt here, so only a kill ends it.
        CO_ASSERT_TRUE(process->Start(
            {.program = "sh", .args = {"-c", "trap '' INT; exec sleep 30"}, .captureOutput = false}));
        // True because an entry existed; the repeat below returns false once the entry is removed.
        EXPECT_TRUE(StopPluginCommand("run-1"));
        auto status = co_await process->Wait();
        EXPECT_EQ(status.Text(), "signal: killed");
        // The entry is gone.
        EXPECT_FALSE(StopPluginCommand("run-1"));
    }());
}

// A stop of a process that never started returns true and removes the entry without starting it;
// UnregisterActiveCommand also removes an entry and ignores names never registered.
TEST(Manager, StopOfAnUnstartedProcessOnlyForgetsIt) {
    asio::io_context io;
    auto process = std::make_shared<utils::Process>(io.get_executor());
    GetManager().RegisterActiveCommand("run-2", process);
    EXPECT_TRUE(StopPluginCommand("run-2"));
    EXPECT_FALSE(process->Started());
    EXPECT_FALSE(StopPluginCommand("run-2"));

    GetManager().RegisterActiveCommand("run-3", process);
    GetManager().UnregisterActiveCommand("run-3");
    GetManager().UnregisterActiveCommand("never-registered");
    EXPECT_FALSE(StopPluginCommand("run-3"));
}

TEST(SanitizeTarget, RemovesShellCharactersAndOuterBlanks) {
    struct Case {
        std::string_view in;
        std::string_view want;
    };
    // "  a; b | c  " loses ";" and "|" but keeps the spaces beside them, so after trimming it
    // gives "a b  c"; quotes, dashes and slashes are kept.
    const Case cases[] = {
        {"  a; b | c  ", "a b  c"},
        {"$(reboot)`id`<x>&", "rebootidx"},
        {"-n 'quoted' /path", "-n 'quoted' /path"},
        {"\t192.0.2.1\n", "192.0.2.1"},
        {";;;", ""},
    };
    for (const auto& c : cases) {
        // Labels any failure with its input, since the loop would otherwise give them all the same
        // location.
        SCOPED_TRACE(c.in);
        EXPECT_EQ(SanitizeTarget(c.in), c.want);
    }
}

// Checks only that sh is found and that a made-up name is not.
TEST(IsCommandAvailable, LooksOnTheSearchPath) {
    EXPECT_TRUE(IsCommandAvailable("sh"));
    EXPECT_FALSE(IsCommandAvailable("vesk-no-such-program"));
}

}  // namespace
}  // namespace vesk::plugin
