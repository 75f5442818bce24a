// Command execution through the agent: requests from a test server, messages back to it.
#include <chrono>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>

#include "internal/agent/client.hpp"
#include "internal/plugin/manager.hpp"
#include "tests/support/agent_runs.hpp"
#include "tests/support/co_assert.hpp"
#include "tests/support/fake_agent_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_until_done.hpp"
#include "tests/support/wait_for.hpp"

namespace vesk::agent {
namespace {

namespace json = boost::json;
using test::childProcesses;
using test::collectRuns;
using test::executeRequest;
using test::openDescriptors;
using test::output;
using test::stopRequest;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A plugin whose behaviour the target picks, to check how callbacks become messages.
class ScriptedPlugin : public plugin::PluginWithID {
public:
    // Returns the target unchanged as the plugin's result.
    asio::awaitable<Result<std::string>> Execute(std::string target) override { co_return target; }
    asio::awaitable<Result<void>> ExecuteStreaming(std::string target,
                                                   plugin::StreamingCallback cb) override {
        // Passes an empty ID, so a call through either streaming entry point follows the same
        // script.
        co_return co_await ExecuteStreamingWithID(std::move(target), "", std::move(cb));
    }
    asio::awaitable<Result<void>> ExecuteStreamingWithID(std::string target, std::string,
                                                         plugin::StreamingCallback cb) override {
        // The target chooses the script; a target matching none of the branches falls through to
        // the plain Ok at the end.
        if (target == "progress") {
            // Two progress callbacks. The test expects the second, though its last flag is set, to
            // arrive as a non-final "replace" message with the whole text "a\nb". The agent then
            // adds its own empty "append" completion.
            cb("a", false, false);
            cb("a\nb", false, true);
        } else if (target == "paced") {
            // Callbacks between awaits still arrive in order.
            asio::steady_timer pause(co_await asio::this_coro::executor);
            // Sends x, xx, and so on up to xxxxx, waiting i % 2 ms after each one (1, 0, 1, 0, 1
            // ms). Some callbacks therefore follow a real timer wait and some a zero-length one.
            for (int i = 1; i <= 5; ++i) {
                cb(std::string(static_cast<size_t>(i), 'x'), false, false);
                pause.expires_after(milliseconds(i % 2));
                co_await pause.async_wait(kAsTuple);
            }
            cb("done", false, true);
        } else if (target == "fail twice") {
            // Reports an error through the callback and then also returns an error, so one request
            // yields two error messages.
            cb("Broken\n", true, false);
            co_return Error("plugin broke");
        } else if (target == "return error") {
            // Returns an error without any callback, so the returned error is the run's only
            // output.
            co_return Error("plugin broke");
        }
        co_return Ok();  // "silent": neither a completion nor an error
    }
    std::string GetDescription() const override { return "scripted"; }
    std::string GetName() const override { return "scripted"; }
};

// Registers the factory during this file's static initialization, so the scripted and raw-scripted
// commands in kConfig can find the plugin; each factory call makes a fresh instance.
const bool scriptedRegistered = [] {
    plugin::RegisterAgentPlugin("scripted", [] { return std::make_shared<ScriptedPlugin>(); });
    return true;
}();

// Agent config for these tests; makeClient puts the fake server's port in place of PORT. Templates
// with shell syntax (shell-echo, streams, fail, fail-silent, trap-sleep) run through a shell, and
// plain ones run directly. trap-sleep ignores SIGINT, which exec passes on to sleep. missing names
// a program that does not exist, and ghost names a plugin that was never registered.
constexpr const char* kConfig = R"(
server: {host: 127.0.0.1, port: PORT}
commands:
  echo: {template: echo}
  shell-echo: {template: "true; echo"}
  streams: {template: "printf 'a\r\n'; echo b >&2; printf 'c\n'; printf 'no-newline'"}
  fail: {template: "printf 'one\ntwo\n'; exit 2"}
  fail-silent: {template: "true; exit 2"}
  missing: {template: vesk-no-such-program}
  sleep: {template: sleep}
  trap-sleep: {template: "trap '' INT; exec sleep"}
  scripted: {use_plugin: scripted}
  raw-scripted: {template: "plugin:scripted"}
  ghost: {use_plugin: nonexistent}
)";

// What a completion message holds.
json::object completion(const std::string& id) {
    // The expected last message of a run that ends normally. Tests compare whole objects, so any
    // extra or missing field fails them.
    return {{"type", "command_output"}, {"command_id", id},  {"output", ""},
            {"is_complete", true},      {"is_error", false}, {"output_mode", "append"}};
}

class ExecuteTest : public ::testing::Test {
protected:
    std::shared_ptr<Client> makeClient() {
        std::string text = kConfig;
        // Replaces the first PORT (4 characters) with the fake server's port. The parse result is
        // dereferenced without a check, so kConfig must stay a valid config.
        text.replace(text.find("PORT"), 4, std::to_string(server.Port()));
        auto cfg = std::make_shared<const config::AgentConfig>(*config::ParseAgentConfig(text));
        ClientOptions options;
        // A 1 ms completion pause makes each run's completion follow its output almost at once.
        options.runnerTimings.completionPause = milliseconds(1);
        return NewClientWithConfig(io.get_executor(), cfg, std::move(options));
    }

    // Runs the script against one connection of the client; the script ends the connection.
    void run(std::shared_ptr<Client> client, asio::awaitable<void> script,
             milliseconds timeout = milliseconds(30000)) {
        // Runs the client and the script together on io through RunUntilDone, with the given time
        // limit.
        test::RunUntilDone(io, both(client, std::move(script)), timeout);
    }
    static asio::awaitable<void> both(std::shared_ptr<Client> client,
                                      asio::awaitable<void> script) {
        // The && operator runs the connection and the script side by side and waits for both. The
        // connection returns once the script closes or drops it, and its Result decides the
        // expectation below.
        auto result = co_await (client->ConnectToServer() && std::move(script));
        EXPECT_TRUE(result.has_value()) << result.error().Message();
    }

    // io must be declared before server: members are built in declaration order, and server takes
    // io in its constructor.
    asio::io_context io;
    test::FakeAgentServer server{io};
};

// A name missing from kConfig is refused before anything runs. The server gets one message
// carrying the reason in both output and error, marked complete and as an error, and the log gets
// one warning.
TEST_F(ExecuteTest, RefusedCommandGetsOneErrorMessageAndALogLine) {
    test::LogCapture logs;
    run(makeClient(), [&]() -> asio::awaitable<void> {
        co_await server.AcceptHandshake();
        co_await server.SendJson(executeRequest("id-1", "reboot", "now"));
        auto raw = co_await server.NextMessage();
        CO_ASSERT_TRUE(raw.has_value());
        // Compares the raw line, so field order and the trailing newline are part of what is
        // checked.
        EXPECT_EQ(
            *raw,
            R"({"type":"command_output","command_id":"id-1","output":"command 'reboot' is not allowed",)"
            R"("error":"command 'reboot' is not allowed","is_complete":true,"is_error":true,)"
            R"("output_mode":"append"})"
            "\n");
        // Closing with code 1001 ends the connection, which lets ConnectToServer return and the
        // run finish.
        co_await server.Close(1001);
    }());
    EXPECT_EQ(logs.Count("[WARN]  "), 1u) << logs.Text();
    EXPECT_TRUE(logs.Contains("SECURITY: Blocked unauthorized command 'reboot' from server"));
}

TEST_F(ExecuteTest, RunsTemplatesWithHostileTargetsLiterally) {
    // Shell operators, substitutions and quotes. If either the direct echo or the shell-run one
    // interpreted any of them, the echoed text would differ from the input.
    const std::string hostile = "a; b | c && $(id) `id` 'q' \"d\"  e";
    run(makeClient(), [&]() -> asio::awaitable<void> {
        co_await server.AcceptHandshake();
        co_await server.SendJson(executeRequest("direct", "echo", hostile));
        co_await server.SendJson(executeRequest("shell", "shell-echo", hostile));
        // A target starting with '-' is refused as "invalid target" rather than passed to echo as
        // an option.
        co_await server.SendJson(executeRequest("option", "echo", "-n"));
        const std::set<std::string> wanted = {"direct", "shell", "option"};
        auto runs = co_await collectRuns(server, wanted);
        const std::vector<std::string> literalRuns = {"direct", "shell"};
        for (const auto& id : literalRuns) {
            SCOPED_TRACE(id);
            auto& messages = runs[id];
            CO_ASSERT_TRUE(messages.size() >= 2);
            // Output messages use replace mode, so the one before the completion holds the whole
            // output.
            EXPECT_EQ(output(messages[messages.size() - 2]), hostile);
            EXPECT_EQ(messages.back(), completion(id));
        }
        // The refusal is the only message collected for this run.
        CO_ASSERT_TRUE(runs["option"].size() == 1);
        EXPECT_EQ(output(runs["option"][0]), "invalid target");
        EXPECT_TRUE(runs["option"][0].at("is_error").as_bool());
        co_await server.Close(1001);
    }());
}

TEST_F(ExecuteTest, StreamsOutputAndReportsFailures) {
    run(makeClient(), [&]() -> asio::awaitable<void> {
        co_await server.AcceptHandshake();
        const std::vector<std::string> names = {"streams", "fail", "fail-silent", "missing"};
        for (const auto& name : names) {
            co_await server.SendJson(executeRequest(name, name, ""));
        }
        const std::set<std::string> wanted = {"streams", "fail", "fail-silent", "missing"};
        auto runs = co_await collectRuns(server, wanted);

        auto& streams = runs["streams"];
        CO_ASSERT_TRUE(streams.size() >= 2);
        // The lines are joined with newlines: stdout's a, c and the unterminated no-newline, then
        // stderr's b. The CR before a's LF is gone.
        EXPECT_EQ(output(streams[streams.size() - 2]), "a\nc\nno-newline\nb");
        // Every message but the completion is a replace-mode output, not an error, with no error
        // field.
        for (size_t i = 0; i + 1 < streams.size(); ++i) {
            EXPECT_EQ(streams[i].at("output_mode").as_string(), "replace");
            EXPECT_FALSE(streams[i].at("is_error").as_bool());
            EXPECT_FALSE(streams[i].contains("error"));
        }

        auto& fail = runs["fail"];
        CO_ASSERT_TRUE(fail.size() >= 2);
        // A non-zero exit adds a "Command failed: exit status 2" line after the output and marks
        // that message as the error. The completion after it is not an error.
        EXPECT_EQ(output(fail[fail.size() - 2]), "one\ntwo\nCommand failed: exit status 2");
        EXPECT_TRUE(fail[fail.size() - 2].at("is_error").as_bool());
        EXPECT_FALSE(fail.back().at("is_error").as_bool());  // the completion itself

        auto& silent = runs["fail-silent"];
        // With no output, the failure line is the only text: exactly one error message, then the
        // completion.
        CO_ASSERT_TRUE(silent.size() == 2);
        EXPECT_EQ(output(silent[0]), "Command failed: exit status 2");
        EXPECT_TRUE(silent[1].at("is_complete").as_bool());

        auto& missing = runs["missing"];
        // A program that cannot be started gives a single message, without a completion, whose
        // error field repeats its output.
        CO_ASSERT_TRUE(missing.size() == 1);
        EXPECT_EQ(output(missing[0]),
                  "failed to start command: exec: \"vesk-no-such-program\": executable file not "
                  "found in $PATH");
        EXPECT_EQ(missing[0].at("error"), missing[0].at("output"));
        co_await server.Close(1001);
    }());
}

TEST_F(ExecuteTest, StopsRunsAndWarnsAboutUnknownOnes) {
    test::LogCapture logs;
    run(makeClient(), [&]() -> asio::awaitable<void> {
        co_await server.AcceptHandshake();
        // The stubborn run's shell ignores SIGINT before exec'ing sleep, so an interrupt alone
        // leaves it running.
        co_await server.SendJson(executeRequest("plain", "sleep", "30"));
        co_await server.SendJson(executeRequest("stubborn", "trap-sleep", "30"));
        // The runs are in the table once the agent logged them; a tiny wait for that.
        asio::steady_timer settle(io, milliseconds(300));
        co_await settle.async_wait(kAsTuple);
        auto start = Clock::now();
        // The stops go out back to back; the third names an id that never ran.
        co_await server.SendJson(stopRequest("plain"));
        co_await server.SendJson(stopRequest("stubborn"));
        co_await server.SendJson(stopRequest("never-started"));
        const std::set<std::string> wanted = {"plain", "stubborn"};
        auto runs = co_await collectRuns(server, wanted);
        auto elapsed = Clock::now() - start;
        // Each run's first collected message is its failure: plain sleep dies from the interrupt,
        // while the one ignoring it ends only when killed.
        EXPECT_EQ(output(runs["plain"][0]), "Command failed: signal: interrupt");
        EXPECT_EQ(output(runs["stubborn"][0]), "Command failed: signal: killed");
        // The test requires the kill of stubborn to come no sooner than 950 ms after the stops
        // were sent.
        EXPECT_GE(elapsed, milliseconds(950));
        // Nothing was sent for the unknown id.
        EXPECT_EQ(co_await server.NextMessage(milliseconds(100)), std::nullopt);
        co_await server.Close(1001);
    }());
    EXPECT_TRUE(logs.Contains("[WARN]  ") &&
                logs.Contains("No active command found to stop: never-started"))
        << logs.Text();
    // Only the two known runs log a stop.
    EXPECT_EQ(logs.Count("Stopping command: "), 2u) << logs.Text();
}

TEST_F(ExecuteTest, StopsARunStartedOnAnEarlierConnection) {
    test::LogCapture logs;
    // One client serves both connections, so its table of runs outlives the first connection.
    auto client = makeClient();
    run(client, [&]() -> asio::awaitable<void> {
        co_await server.AcceptHandshake();
        co_await server.SendJson(executeRequest("old", "sleep", "30"));
        asio::steady_timer settle(io, milliseconds(200));
        co_await settle.async_wait(kAsTuple);
        // Ends the first connection from the server side while old's 30 s sleep is still running.
        server.Drop();
        EXPECT_TRUE(co_await server.WaitDisconnected());
    }());
    run(client, [&]() -> asio::awaitable<void> {
        co_await server.AcceptHandshake();
        // The stop arrives on the new connection and still finds old, as the log check below
        // shows.
        co_await server.SendJson(stopRequest("old"));
        // The run's messages go to the connection its request came on, which has ended; so
        // the stop shows as the process ending, which the new connection does not hear about.
        EXPECT_EQ(co_await server.NextMessage(milliseconds(500)), std::nullopt);
        co_await server.Close(1001);
    }());
    // The stopped run ends and writes its last messages to its own, dead connection.
    EXPECT_TRUE(logs.Contains("Stopping command: old")) << logs.Text();
    // Polls the log every 10 ms, for at most 3 s, until the old run's failed send shows up.
    test::RunUntilDone(
        io,
        test::WaitFor([&] { return logs.Contains("Failed to send command response"); },
                      milliseconds(10)),
        milliseconds(3000));
}

TEST_F(ExecuteTest, MapsPluginCallbacksToMessages) {
    run(makeClient(), [&]() -> asio::awaitable<void> {
        co_await server.AcceptHandshake();
        co_await server.SendJson(executeRequest("progress", "scripted", "progress"));
        co_await server.SendJson(executeRequest("paced", "scripted", "paced"));
        co_await server.SendJson(executeRequest("twice", "scripted", "fail twice"));
        co_await server.SendJson(executeRequest("returned", "scripted", "return error"));
        // ghost names an unregistered plugin. raw-scripted reaches the plugin through a plugin:
        // template, and its empty target leaves no argument after the plugin name.
        co_await server.SendJson(executeRequest("ghost", "ghost", "x"));
        co_await server.SendJson(executeRequest("no-blank", "raw-scripted", ""));
        const std::set<std::string> wanted = {"progress", "paced", "twice",
                                              "returned", "ghost", "no-blank"};
        auto runs = co_await collectRuns(server, wanted);
        auto& progress = runs["progress"];
        // Exactly three messages: the two callbacks and the agent's completion.
        CO_ASSERT_TRUE(progress.size() == 3);
        EXPECT_EQ(output(progress[0]), "a");
        EXPECT_EQ(output(progress[1]), "a\nb");
        EXPECT_EQ(progress[1].at("output_mode").as_string(), "replace");
        EXPECT_FALSE(progress[1].at("is_complete").as_bool());
        EXPECT_EQ(output(progress[2]), "");
        EXPECT_EQ(progress[2].at("output_mode").as_string(), "append");

        std::vector<std::string> paced;
        for (const auto& m : runs["paced"]) {
            paced.push_back(output(m));
        }
        // Callback order survives the waits, and the run still ends with the agent's empty
        // completion.
        const std::vector<std::string> wantPaced = {"x", "xx", "xxx", "xxxx", "xxxxx", "done", ""};
        EXPECT_EQ(paced, wantPaced);

        // The first error message completes the run for the server; the second follows it.
        auto& twice = runs["twice"];
        // collectRuns may hand back only the first error message for this id; in that case the
        // second is read straight from the server.
        if (twice.size() < 2) {
            twice.push_back(co_await server.NextJson());
        }
        EXPECT_EQ(output(twice[0]), "Broken\n");
        EXPECT_EQ(twice[1].at("command_id").as_string(), "twice");
        EXPECT_EQ(output(twice[1]), "plugin broke");

        // A returned error, an unregistered plugin and a malformed plugin command each yield a
        // message whose output is the reason.
        EXPECT_EQ(output(runs["returned"][0]), "plugin broke");
        EXPECT_EQ(output(runs["ghost"][0]), "plugin 'nonexistent' not found");
        EXPECT_EQ(output(runs["no-blank"][0]), "invalid plugin command format");
        co_await server.Close(1001);
    }());
}

TEST_F(ExecuteTest, TwoHundredConcurrentRunsArriveIntact) {
    run(
        makeClient(),
        [&]() -> asio::awaitable<void> {
            co_await server.AcceptHandshake();
            std::set<std::string> ids;
            for (int i = 0; i < 200; ++i) {
                auto id = fmt::format("run-{}", i);
                ids.insert(id);
                // All 200 requests go out before any reply is read, so the runs overlap.
                co_await server.SendJson(executeRequest(id, "shell-echo", id));
            }
            auto runs = co_await collectRuns(server, ids, milliseconds(30000));
            EXPECT_EQ(runs.size(), 200u);
            for (auto& [id, messages] : runs) {
                CO_ASSERT_TRUE(messages.size() >= 2);
                // Each run's full output must be its own id, so any mixing of output between
                // concurrent runs shows up here.
                EXPECT_EQ(output(messages[messages.size() - 2]), id);
                EXPECT_TRUE(messages.back().at("is_complete").as_bool());
            }
            co_await server.Close(1001);
        }(),
        milliseconds(60000));
}

TEST_F(ExecuteTest, ReleasesDescriptorsAndProcessesAfterAThousandRuns) {
    auto client = makeClient();
    size_t descriptorsBefore = 0;
    run(
        client,
        [&]() -> asio::awaitable<void> {
            co_await server.AcceptHandshake();
            // Counted after the handshake, so the connection's own descriptors are in both counts.
            descriptorsBefore = openDescriptors();
            for (int batch = 0; batch < 10; ++batch) {
                std::set<std::string> ids;
                // Per batch, i % 5 == 0 picks 20 ids (85 among them) to sleep. Of the rest, 17,
                // 34, 51 and 68 use the missing program, and the other 76 echo their id.
                for (int i = 0; i < 100; ++i) {
                    auto id = fmt::format("b{}-{}", batch, i);
                    ids.insert(id);
                    // Every fifth run is stopped; some runs fail to start.
                    if (i % 5 == 0) {
                        co_await server.SendJson(executeRequest(id, "sleep", "30"));
                    } else if (i % 17 == 0) {
                        co_await server.SendJson(executeRequest(id, "missing", ""));
                    } else {
                        co_await server.SendJson(executeRequest(id, "echo", id));
                    }
                }
                // Gives the sleeps 50 ms to start before their stops are sent.
                asio::steady_timer settle(io, milliseconds(50));
                co_await settle.async_wait(kAsTuple);
                // Stops ids 0, 5, …, 95, the same 20 that run sleep.
                for (int i = 0; i < 100; i += 5) {
                    co_await server.SendJson(stopRequest(fmt::format("b{}-{}", batch, i)));
                }
                auto runs = co_await collectRuns(server, ids, milliseconds(30000));
                // Every run, whether stopped, failed or echoed, must answer before the next batch
                // starts.
                EXPECT_EQ(runs.size(), 100u);
            }
            // Runs have sent their completions; their pipes close as they return.
            asio::steady_timer settle(io, milliseconds(300));
            co_await settle.async_wait(kAsTuple);
            // After 1000 runs, no descriptor and no child process may be left over.
            EXPECT_EQ(openDescriptors(), descriptorsBefore);
            EXPECT_EQ(childProcesses(), 0u);
            co_await server.Close(1001);
        }(),
        milliseconds(120000));
}

}  // namespace
}  // namespace vesk::agent
