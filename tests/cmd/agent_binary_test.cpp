/*
 * Starts the built agent binary as a child process and checks what a user sees: exit statuses,
 * stdout and stderr text, the shape of start-up log lines, and how it reacts to SIGTERM and
 * SIGINT. runAgent runs one process to completion and collects both streams and the status.
 * TempDir holds the YAML files the cases point the agent at. startsWithTimestamp and the fixed
 * offsets 8, 20 and 28 rely on each log line being a level tag, a timestamp, a source location and
 * then the message.
 */
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <gtest/gtest.h>

#include "internal/utils/process.hpp"
#include "tests/support/run_until_done.hpp"

// The agent binary as a user runs it: exit statuses, standard error, start-up lines, signals.
namespace vesk {
namespace {

using namespace asio::experimental::awaitable_operators;

struct Outcome {
    std::string out;
    std::string err;
    utils::ExitStatus status;
};

// Reads until the pipe's writer closes it. The read's error code is not checked, so the function
// returns whatever text arrived before end of stream.
asio::awaitable<std::string> readAll(asio::readable_pipe& pipe) {
    std::string text;
    co_await asio::async_read(pipe, asio::dynamic_buffer(text), kAsTuple);
    co_return text;
}

Outcome runAgent(std::vector<std::string> args) {
    asio::io_context io;
    Outcome outcome;
    test::RunUntilDone(io, [&]() -> asio::awaitable<void> {
        utils::Process agent(io.get_executor());
        auto started = agent.Start({.program = VESK_AGENT_BINARY, .args = args});
        // Reports why the start failed before the assertion on the next line stops the coroutine.
        EXPECT_TRUE(started) << started.error().Message();
        CO_ASSERT_TRUE(started);
        auto [out, err, status] =
            co_await (readAll(agent.Stdout()) && readAll(agent.Stderr()) && agent.Wait());
        outcome = {out, err, status};
    }());
    return outcome;
}

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/vesk-agent-test-XXXXXX";
        // mkdtemp fills in the XXXXXX in the local array and creates the directory; the result is
        // copied into path.
        path = mkdtemp(pattern);
    }
    // Removes the directory together with every file Write put in it.
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string Write(const std::string& name, const std::string& text) const {
        std::string file = path + "/" + name;
        // The temporary stream is flushed and closed at the end of this statement, before the path
        // is handed to the agent.
        std::ofstream(file) << text;
        return file;
    }

private:
    std::string path;
};

// "YYYY/MM/DD HH:MM:SS " at the start of a line.
bool startsWithTimestamp(const std::string& line) {
    // The shape string is 20 characters, so shorter lines cannot match. In the shape, d stands for
    // one digit and every other character must match exactly.
    if (line.size() < 20) {
        return false;
    }
    const std::string shape = "dddd/dd/dd dd:dd:dd ";
    for (size_t i = 0; i < shape.size(); ++i) {
        bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                                  : line[i] == shape[i];
        if (!ok) {
            return false;
        }
    }
    return true;
}

TEST(AgentBinary, VersionNeedsNoConfiguration) {
    auto r = runAgent({"-c", "/nonexistent.yaml", "-version"});
    EXPECT_EQ(r.status.Text(), "exit status 0");
    EXPECT_TRUE(r.out.starts_with("VESK Master Agent\nVersion: ")) << r.out;
    // The expected OS and architecture lines tie this check to a linux amd64 build.
    EXPECT_NE(r.out.find("\nOS: linux\nArchitecture: amd64\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
}

// Each failure is one timestamped line on stderr with nothing on stdout. Only the fixed prefix is
// compared, since the parser's own detail follows it in three of the cases.
TEST(AgentBinary, ConfigurationFailuresEndWithStatusOneAndOneLine) {
    TempDir dir;
    struct Case {
        std::string name;
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {"missing file", "/nonexistent/agent.yaml",
         "Failed to load agent configuration: error reading agent config file: open "
         "/nonexistent/agent.yaml: no such file or directory\n"},
        {"bad yaml", dir.Write("bad.yaml", "server: [\n"),
         "Failed to load agent configuration: error parsing agent config file: "},
        {"quoted port", dir.Write("quoted.yaml", "server:\n  port: \"8080\"\n"),
         "Failed to load agent configuration: error parsing agent config file: "},
        {"duplicate key", dir.Write("dup.yaml", "agent:\n  name: a\n  name: b\n"),
         "Failed to load agent configuration: error parsing agent config file: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = runAgent({"-c", c.path});
        EXPECT_EQ(r.status.Text(), "exit status 1");
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(startsWithTimestamp(r.err)) << r.err;
        // Skips the 20-character timestamp, then compares only as many characters as the expected
        // message.
        EXPECT_EQ(r.err.substr(20, c.message.size()), c.message);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// An unknown flag gives status 2 with the error line followed by the usage on stderr. -h prints
// the usage on stderr and exits 0.
TEST(AgentBinary, CommandLineErrorsEndWithStatusTwo) {
    auto r = runAgent({"-bogus"});
    EXPECT_EQ(r.status.Text(), "exit status 2");
    EXPECT_TRUE(r.err.starts_with("flag provided but not defined: -bogus\nUsage of ")) << r.err;
    EXPECT_NE(r.err.find("Path to agent configuration file (default \"agent.yaml\")"),
              std::string::npos);

    auto help = runAgent({"-h"});
    EXPECT_EQ(help.status.Text(), "exit status 0");
    EXPECT_TRUE(help.err.starts_with("Usage of ")) << help.err;
}

// Port 1 on loopback gives a quick failure, which sends the agent into its longest pause. The
// signal sent during that pause must end the process within 2 seconds, and RunUntilDone is given a
// 15-second limit for the whole script.
TEST(AgentBinary, LogsStartUpRetriesAndStopsAtOnceOnTerm) {
    TempDir dir;
    // Port 1 on loopback refuses at once, so the first attempt fails immediately.
    auto path = dir.Write("agent.yaml",
                          "server:\n  host: 127.0.0.1\n  port: 1\nagent:\n  name: test-agent\n"
                          "commands:\n  ping: {template: ping -c 1}\n  trace: {use_plugin: mtr}\n");
    asio::io_context io;
    test::RunUntilDone(
        io,
        [&]() -> asio::awaitable<void> {
            utils::Process agent(io.get_executor());
            CO_ASSERT_TRUE(agent.Start({.program = VESK_AGENT_BINARY, .args = {"-c", path}}));
            std::string out;
            auto [ec, n] = co_await asio::async_read_until(
                agent.Stdout(), asio::dynamic_buffer(out), "Retrying in 10 seconds...\n", kAsTuple);
            CO_ASSERT_TRUE(!ec);
            // SIGTERM during the 10 s pause ends the process at once with status 0.
            auto signalled = std::chrono::steady_clock::now();
            CO_ASSERT_TRUE(agent.Signal(SIGTERM));
            auto [rest, status] = co_await (readAll(agent.Stdout()) && agent.Wait());
            EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(2));
            EXPECT_EQ(status.Text(), "exit status 0");
            out += rest;

            std::vector<std::string> messages;
            size_t pos = 0;
            while (pos < out.size()) {
                auto end = out.find('\n', pos);
                std::string line = out.substr(pos, end - pos);
                pos = end + 1;
                EXPECT_TRUE(line.starts_with("[INFO]  ") || line.starts_with("[ERROR] ")) << line;
                // "[INFO]  " and "[ERROR] " are both 8 characters, so the timestamp always starts
                // at offset 8.
                EXPECT_TRUE(startsWithTimestamp(line.substr(8))) << line;
                // The search for ".cpp:" starts at 28, past the level tag and timestamp. The
                // message starts after the first ": " that follows the source location.
                auto file = line.find(".cpp:", 28);
                messages.push_back(line.substr(line.find(": ", file) + 2));
            }
            CO_ASSERT_TRUE(messages.size() >= 6);
            EXPECT_EQ(messages[0], "Starting VESK Agent: test-agent");
            EXPECT_EQ(messages[1], "Server: 127.0.0.1:1");
            EXPECT_EQ(messages[2], "Loaded 2 allowed commands");
            EXPECT_EQ(messages[3], "Connecting to server at ws://127.0.0.1:1/ws/agent");
            // Only the prefix is fixed; the system's text for the refused connection follows it.
            EXPECT_TRUE(messages[4].starts_with("Connection failed: failed to connect to server: "))
                << messages[4];
            EXPECT_EQ(messages[5], "Retrying in 10 seconds...");
            EXPECT_EQ(messages.back(), "Shutting down agent...");
        }(),
        std::chrono::seconds(15));
}

// With log_level ERROR the INFO start-up lines are suppressed, so the first stdout line is the
// connection failure. SIGINT ends the agent with status 0 just as SIGTERM does.
TEST(AgentBinary, LogLevelErrorHidesStartUpLines) {
    TempDir dir;
    auto path = dir.Write("agent.yaml",
                          "server:\n  host: 127.0.0.1\n  port: 1\nlog:\n  log_level: ERROR\n");
    asio::io_context io;
    test::RunUntilDone(io, [&]() -> asio::awaitable<void> {
        utils::Process agent(io.get_executor());
        CO_ASSERT_TRUE(agent.Start({.program = VESK_AGENT_BINARY, .args = {"-c", path}}));
        std::string out;
        auto [ec, n] = co_await asio::async_read_until(agent.Stdout(), asio::dynamic_buffer(out),
                                                       '\n', kAsTuple);
        CO_ASSERT_TRUE(!ec);
        EXPECT_TRUE(out.starts_with("[ERROR] ")) << out;
        EXPECT_NE(out.find("Connection failed: "), std::string::npos) << out;
        CO_ASSERT_TRUE(agent.Signal(SIGINT));
        auto status = co_await agent.Wait();
        EXPECT_EQ(status.Text(), "exit status 0");
    }());
}

}  // namespace
}  // namespace vesk
