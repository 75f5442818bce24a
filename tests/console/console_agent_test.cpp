/*
 * Runs a real console Server and a real agent process against one Hub. SetUp starts the server on
 * a free loopback port and registers a page whose sender parses each hub message into events.
 * startAgent writes YAML pointing at that port and launches the agent binary. Each test runs a
 * coroutine on io through RunUntilDone and uses WaitFor to poll events until the expected agent or
 * output events appear. exchange sends raw HTTP to the same port so status lines and headers can
 * be checked.
 */
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "internal/console/hub.hpp"
#include "internal/console/server.hpp"
#include "internal/utils/process.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_until_done.hpp"
#include "tests/support/wait_for.hpp"

// The console's protocol side with the real agent binary: handshake and listing, a run's
// output and completion, a stop, a disconnect, and the answers to plain HTTP requests.
namespace vesk::console {
namespace {

namespace json = boost::json;
using tcp = asio::ip::tcp;

// The server is started with this password; startAgent can write a different one to provoke a
// refusal.
constexpr std::string_view kPassword = "test-password";

class ConsoleWithAgentTest : public testing::Test {
protected:
    // Port 0 lets the system pick a free port, which is read back from LocalEndpoint so that the
    // agent config can point at it.
    void SetUp() override {
        char pattern[] = "/tmp/vesk-console-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        auto started = Server::Start(
            io.get_executor(),
            {.listenAddress = "127.0.0.1", .port = 0, .password = std::string(kPassword)}, hub);
        ASSERT_TRUE(started) << started.error().Message();
        server = std::move(started).value();
        port = server->LocalEndpoint().port();
        // The page receives every hub broadcast, and the helpers below search the recorded events
        // from newest to oldest.
        page = hub->AddPage(
            [this](std::string message) { events.push_back(json::parse(message).as_object()); });
    }
    // dir comes from mkdtemp, so the quoted rm -rf removes only this test's directory.
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    // Writes the agent's configuration for this console and starts the agent binary.
    std::unique_ptr<utils::Process> startAgent(std::string_view password = kPassword) {
        // Doubled braces are literal braces for fmt. The order greet, nap, pause is the order the
        // listing test expects. nap prints "started" before sleeping 30 seconds so the stop test
        // can see it running, and pause lasts 2 seconds so it is still running when the agent is
        // killed.
        std::string path = dir + "/agent.yaml";
        std::ofstream(path) << fmt::format(R"(
server: {{host: 127.0.0.1, port: {}, password: "{}"}}
agent:
  name: test-agent
  group: lab
  details: {{location: Bench}}
commands:
  greet: {{template: echo, description: Says the target back}}
  nap: {{template: "echo started; sleep 30", ignore_target: true, description: Naps}}
  pause: {{template: sleep 2, ignore_target: true}}
)",
                                           port, password);
        auto agent = std::make_unique<utils::Process>(io.get_executor());
        auto started = agent->Start(
            {.program = VESK_AGENT_BINARY, .args = {"-c", path}, .captureOutput = false});
        // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
        // that return void.
        EXPECT_TRUE(started) << started.error().Message();
        return agent;
    }

    // The newest "agent" event, once one says the agent is online (or offline).
    asio::awaitable<json::object> agentState(bool online) {
        // Only the newest agent event counts, so an earlier online event does not satisfy a wait
        // for offline.
        auto seen = [&] {
            for (auto it = events.rbegin(); it != events.rend(); ++it) {
                if (it->at("type") == "agent") {
                    return it->at("agent").at("online") == online;
                }
            }
            return false;
        };
        co_await test::WaitFor(seen);
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
            if (it->at("type") == "agent") {
                co_return it->at("agent").as_object();
            }
        }
        co_return json::object{};
    }

    // The run's output events, once one of them completes it.
    asio::awaitable<std::vector<json::object>> runOutput(std::string runID) {
        // runID is captured by value, so the lambda stays valid for the whole wait; outputs are
        // kept in arrival order.
        auto outputs = [this, runID] {
            std::vector<json::object> found;
            for (const auto& e : events) {
                if (e.at("type") == "output" && e.at("run_id").as_string() == runID) {
                    found.push_back(e);
                }
            }
            return found;
        };
        // The wait ends only when the newest output of this run is marked complete, so the list
        // that is returned is final.
        co_await test::WaitFor([&] {
            auto found = outputs();
            return !found.empty() && found.back().at("is_complete") == true;
        });
        co_return outputs();
    }

    // Relies on the hub recording the run event before execute returns, so calling this right
    // after execute finds the new run.
    std::string lastRunID() const {
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
            if (it->at("type") == "run") {
                return std::string(it->at("run").at("id").as_string());
            }
        }
        return {};
    }

    // Feeds the hub the same execute message a browser page would send over its socket.
    void execute(AgentID agent, std::string command, std::string target) {
        hub->HandlePageMessage(page, json::serialize(json::object{{"type", "execute"},
                                                                  {"agent_id", agent},
                                                                  {"command", command},
                                                                  {"target", target}}));
    }

    // Members are destroyed in reverse order, so the server and hub go before the io_context whose
    // executor they use.
    asio::io_context io;
    std::shared_ptr<Hub> hub = std::make_shared<Hub>("test");
    std::unique_ptr<Server> server;
    std::uint16_t port = 0;
    PageID page = 0;
    std::vector<json::object> events;
    std::string dir;
};

TEST_F(ConsoleWithAgentTest, ListsTheAgentAndStreamsARunToItsCompletion) {
    test::RunUntilDone(io, [&]() -> asio::awaitable<void> {
        auto agent = startAgent();
        auto listed = co_await agentState(true);
        EXPECT_EQ(listed.at("name"), "test-agent");
        EXPECT_EQ(listed.at("group"), "lab");
        EXPECT_EQ(listed.at("details").at("location"), "Bench");
        const auto& commands = listed.at("commands").as_array();
        CO_ASSERT_EQ(commands.size(), 3u);
        EXPECT_EQ(commands[0].at("name"), "greet");
        EXPECT_EQ(commands[0].at("description"), "Says the target back");
        EXPECT_EQ(commands[1].at("name"), "nap");
        EXPECT_EQ(commands[1].at("ignore_target"), true);

        // Commands are listed in config order: greet, then nap with ignore_target.
        execute(listed.at("id").to_number<AgentID>(), "greet", "hello");
        auto outputs = co_await runOutput(lastRunID());
        CO_ASSERT_TRUE(outputs.size() >= 2);
        // The first output of the run replaces; the echoed target is the second-to-last event, and
        // completion arrives as a separate empty append without an error.
        EXPECT_EQ(outputs.front().at("mode"), "replace");
        EXPECT_EQ(outputs[outputs.size() - 2].at("output"), "hello");
        EXPECT_EQ(outputs.back().at("mode"), "append");
        EXPECT_EQ(outputs.back().at("output"), "");
        EXPECT_EQ(outputs.back().at("is_error"), false);
    }());
}

// nap sleeps 30 seconds, so completing within 5 seconds of the stop shows that the stop, not the
// sleep, ended it.
TEST_F(ConsoleWithAgentTest, StopEndsALongRunPromptly) {
    test::RunUntilDone(io, [&]() -> asio::awaitable<void> {
        auto agent = startAgent();
        auto listed = co_await agentState(true);
        execute(listed.at("id").to_number<AgentID>(), "nap", "");
        std::string runID = lastRunID();
        // Stop once the command has surely started: its first line has arrived.
        co_await test::WaitFor([&] {
            return std::any_of(events.begin(), events.end(), [&](const json::object& e) {
                return e.at("type") == "output" && e.at("run_id").as_string() == runID &&
                       e.at("output") == "started";
            });
        });
        auto stopped = std::chrono::steady_clock::now();
        hub->HandlePageMessage(page, fmt::format(R"({{"type":"stop","run_id":"{}"}})", runID));
        auto outputs = co_await runOutput(runID);
        // Timed from just before the stop request, so the time spent starting the agent and
        // waiting for "started" is not counted.
        EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(5));
        EXPECT_EQ(outputs.back().at("is_complete"), true);
    }());
}

TEST_F(ConsoleWithAgentTest, AgentThatDisconnectsIsOfflineUntilItReturns) {
    test::RunUntilDone(io, [&]() -> asio::awaitable<void> {
        auto agent = startAgent();
        auto first = co_await agentState(true);
        execute(first.at("id").to_number<AgentID>(), "pause", "");
        std::string runID = lastRunID();
        // The agent ends at once on SIGTERM, without closing its connection politely and
        // leaving its commands to end by themselves.
        CO_ASSERT_TRUE(agent->Signal(SIGTERM));
        // Waits for the process to exit before looking for the offline event.
        co_await agent->Wait();
        auto offline = co_await agentState(false);
        EXPECT_EQ(offline.at("id"), first.at("id"));
        auto outputs = co_await runOutput(runID);
        // The open run is closed as an error once its agent is gone.
        EXPECT_EQ(outputs.back().at("is_error"), true);

        auto again = startAgent();
        auto back = co_await agentState(true);
        // A reconnecting agent gets a new id, and the online count stays at one.
        EXPECT_NE(back.at("id"), first.at("id"));
        EXPECT_EQ(hub->OnlineAgents(), 1u);
    }());
}

// Sends one raw HTTP request and returns the response's status line and headers.
asio::awaitable<std::string> exchange(std::uint16_t port, std::string request) {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, kUseAwaitable);
    co_await asio::async_write(socket, asio::buffer(request), kUseAwaitable);
    std::string response;
    // Reads until the blank line that ends the headers; size counts up to and including that
    // delimiter, so substr drops any body bytes read with it.
    auto [ec, size] = co_await asio::async_read_until(socket, asio::dynamic_buffer(response),
                                                      "\r\n\r\n", kAsTuple);
    // On a read error an empty string is returned, so the status check in the test fails and
    // prints the empty response.
    co_return ec ? std::string() : response.substr(0, size);
}

// Static paths answer 200 with their content types, others 404, and POST 405 with Allow. /ws/agent
// upgrades only with the exact password, /ws/ui only when Host and Origin match the console's
// page.
TEST_F(ConsoleWithAgentTest, AnswersPlainRequestsAndRefusesWrongPasswords) {
    // The headers a WebSocket upgrade needs, appended to the socket requests below with a fixed
    // key.
    const std::string upgrade =
        "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    struct Case {
        std::string name;
        std::string request;
        std::string status;
        std::string header;  // a header line the response must have, if any
    };
    // An empty header string is always found, since find("") returns 0, so those cases check only
    // the status line.
    const Case cases[] = {
        {"page", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 200 OK",
         "Content-Type: text/html; charset=utf-8"},
        {"script", "GET /app.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 200 OK",
         "Content-Type: text/javascript; charset=utf-8"},
        {"unknown path", "GET /etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404", ""},
        {"post", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405",
         "Allow: GET, HEAD"},
        {"agent without password", "GET /ws/agent HTTP/1.1\r\nHost: x\r\n" + upgrade + "\r\n",
         "HTTP/1.1 401", ""},
        {"agent with wrong password",
         "GET /ws/agent HTTP/1.1\r\nHost: x\r\nX-Agent-Password: test-passwor\r\n" + upgrade +
             "\r\n",
         "HTTP/1.1 401", ""},
        {"agent with password",
         "GET /ws/agent HTTP/1.1\r\nHost: x\r\nX-Agent-Password: test-password\r\n" + upgrade +
             "\r\n",
         "HTTP/1.1 101", ""},
        {"page socket from another site",
         fmt::format("GET /ws/ui HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nOrigin: http://evil.example\r\n",
                     port) +
             upgrade + "\r\n",
         "HTTP/1.1 403", ""},
        {"page socket from the page",
         fmt::format("GET /ws/ui HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n"
                     "Origin: http://127.0.0.1:{0}\r\n",
                     port) +
             upgrade + "\r\n",
         "HTTP/1.1 101", ""},
    };
    test::RunUntilDone(io, [&]() -> asio::awaitable<void> {
        // Cases run one after another, each on its own new connection.
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto response = co_await exchange(port, c.request);
            EXPECT_TRUE(response.starts_with(c.status)) << response;
            EXPECT_NE(response.find(c.header), std::string::npos) << response;
        }
    }());
}

TEST_F(ConsoleWithAgentTest, AgentWithTheWrongPasswordIsNotListed) {
    test::RunUntilDone(io, [&]() -> asio::awaitable<void> {
        test::LogCapture log;
        auto agent = startAgent("not the password");
        // Waits for the refusal log line, which names the reason but must not contain the password
        // the agent sent.
        co_await test::WaitFor([&] { return log.Contains("Refused agent from"); });
        EXPECT_TRUE(log.Contains(": wrong password")) << log.Text();
        EXPECT_FALSE(log.Contains("not the password")) << log.Text();
        EXPECT_EQ(hub->OnlineAgents(), 0u);
    }());
}

}  // namespace
}  // namespace vesk::console
