/*
 * Tests the Hub without sockets: each Inbox turns one peer's Sender into a list of parsed JSON
 * messages. HubTest registers agent fra-1 with three commands and then one page at construction,
 * so the page's first message is a snapshot that includes the agent. Tests drive the hub with page
 * requests through HandlePageMessage and agent replies through HandleAgentOutput, then inspect
 * both inboxes. runInSnapshot reads a run's stored state through the snapshot of a throwaway page.
 * Run ids are the hub's name "t", a dash and a counter from 1.
 */
#include "internal/console/hub.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace vesk::console {
namespace {

namespace json = boost::json;

// Collects what the hub sends to one peer, parsed.
struct Inbox {
    // Messages in the order the hub sent them.
    std::vector<json::object> messages;

    // The lambda keeps a pointer to this Inbox, so the Inbox must outlive every use of the sender
    // and must not be moved.
    Sender sender() {
        return
            [this](std::string message) { messages.push_back(json::parse(message).as_object()); };
    }
    // The messages of one type, in order.
    std::vector<json::object> ofType(std::string_view type) const {
        std::vector<json::object> found;
        for (const auto& m : messages) {
            if (m.at("type").as_string() == type) {
                found.push_back(m);
            }
        }
        return found;
    }
    // back() on an empty vector is undefined, so this is called only after a message has arrived.
    json::object last() const { return messages.back(); }
};

// Three commands in a fixed order. speed ignores its target, and mtr allows one run at a time,
// which the queue test relies on.
Handshake handshake(std::string name) {
    Handshake h;
    h.Agent.Name = std::move(name);
    h.Agent.Group = "eu";
    h.Agent.Details.Location = "Frankfurt";
    h.Commands = {
        {.Name = "ping", .Template = "ping -c 4", .Description = "Ping a host"},
        {.Name = "speed", .UsePlugin = "speedtest", .IgnoreTarget = true},
        {.Name = "mtr", .UsePlugin = "mtr", .MaximumQueue = 1},
    };
    return h;
}

// Error is filled with the text only for an error in append mode; every other output leaves it
// empty.
agent::CommandResponse output(std::string id, std::string text, std::string mode,
                              bool complete = false, bool error = false) {
    return {.Type = "command_output",
            .CommandID = std::move(id),
            .Output = text,
            .Error = error && mode == "append" ? text : "",
            .IsComplete = complete,
            .IsError = error,
            .OutputMode = std::move(mode)};
}

// ip_version defaults to "auto". agent_id is sent as a number, as the hub expects.
std::string execute(AgentID agent, std::string_view command, std::string_view target,
                    std::string_view ipVersion = "auto") {
    json::object request;
    request["type"] = "execute";
    request["agent_id"] = agent;
    request["command"] = command;
    request["target"] = target;
    request["ip_version"] = ipVersion;
    return json::serialize(request);
}

class HubTest : public testing::Test {
protected:
    // Members initialise in declaration order, so the inboxes exist before AddAgent and AddPage
    // use their senders, and the page is added after the agent, whose id it sees in the snapshot.
    Hub hub{"t"};
    Inbox agentInbox;
    Inbox pageInbox;
    AgentID agentID = hub.AddAgent(handshake("fra-1"), "127.0.0.1:5000", agentInbox.sender());
    PageID pageID = hub.AddPage(pageInbox.sender());

    // The run as a page that connects now sees it.
    json::object runInSnapshot(std::string_view id) {
        // A page gets its snapshot as its first message during AddPage; it is removed right away
        // since only that message is needed.
        Inbox late;
        PageID page = hub.AddPage(late.sender());
        hub.RemovePage(page);
        for (const auto& run : late.messages.at(0).at("runs").as_array()) {
            if (run.at("id").as_string() == id) {
                return run.as_object();
            }
        }
        // ADD_FAILURE records the failure but lets the test go on, with an empty object returned.
        ADD_FAILURE() << "no run " << id;
        return {};
    }
};

TEST_F(HubTest, SnapshotListsAgentsWithDetailsAndCommands) {
    // The snapshot was sent while the fixture was being built, before any test step.
    auto snapshot = pageInbox.messages.at(0);
    EXPECT_EQ(snapshot.at("type"), "snapshot");
    auto agents = snapshot.at("agents").as_array();
    ASSERT_EQ(agents.size(), 1u);
    auto agent = agents[0].as_object();
    EXPECT_EQ(agent.at("id"), agentID);
    EXPECT_EQ(agent.at("name"), "fra-1");
    EXPECT_EQ(agent.at("group"), "eu");
    EXPECT_EQ(agent.at("online"), true);
    EXPECT_EQ(agent.at("address"), "127.0.0.1:5000");
    EXPECT_EQ(agent.at("details").at("location"), "Frankfurt");
    auto commands = agent.at("commands").as_array();
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0].at("name"), "ping");
    EXPECT_EQ(commands[0].at("description"), "Ping a host");
    EXPECT_EQ(commands[0].at("template"), "ping -c 4");
    EXPECT_EQ(commands[1].at("use_plugin"), "speedtest");
    EXPECT_EQ(commands[1].at("ignore_target"), true);
    EXPECT_TRUE(snapshot.at("runs").as_array().empty());
}

TEST_F(HubTest, RunIsRelayedAndItsOutputAppliedAsTheModesSay) {
    hub.HandlePageMessage(pageID, execute(agentID, "ping", "example.com", "ipv6"));
    ASSERT_EQ(agentInbox.messages.size(), 1u);
    auto request = agentInbox.last();
    EXPECT_EQ(request.at("type"), "execute_command");
    EXPECT_EQ(request.at("command_id"), "t-1");
    // command_id is "t-1": the hub name, a dash and the first count.
    EXPECT_EQ(request.at("command_name"), "ping");
    EXPECT_EQ(request.at("target"), "example.com");
    EXPECT_EQ(request.at("ip_version"), "ipv6");
    auto started = pageInbox.ofType("run").at(0).at("run");
    EXPECT_EQ(started.at("id"), "t-1");
    EXPECT_EQ(started.at("agent"), "fra-1");
    EXPECT_EQ(started.at("complete"), false);

    // Each replace sets the run's text, so after the second replace the text is "a\nb\n". The
    // empty append completes the run without adding a segment.
    hub.HandleAgentOutput(agentID, output("t-1", "a\n", "replace"));
    hub.HandleAgentOutput(agentID, output("t-1", "a\nb\n", "replace"));
    hub.HandleAgentOutput(agentID, output("t-1", "", "append", true));
    // A second completion (plugins may send one) changes nothing.
    hub.HandleAgentOutput(agentID, output("t-1", "late\n", "append", true, true));

    auto outputs = pageInbox.ofType("output");
    ASSERT_EQ(outputs.size(), 3u);
    EXPECT_EQ(outputs[1].at("mode"), "replace");
    EXPECT_EQ(outputs[1].at("output"), "a\nb\n");
    EXPECT_EQ(outputs[2].at("mode"), "append");
    EXPECT_EQ(outputs[2].at("is_complete"), true);
    auto run = runInSnapshot("t-1");
    EXPECT_EQ(json::serialize(run.at("segments")), R"([{"text":"a\nb\n","error":false}])");
    EXPECT_EQ(run.at("complete"), true);
    EXPECT_EQ(run.at("failed"), false);
}

// Error output is stored as its own segment, flagged as an error and placed after the ordinary
// text, and the run is marked failed.
TEST_F(HubTest, AFailureIsKeptAsAnErrorSegment) {
    hub.HandlePageMessage(pageID, execute(agentID, "ping", "bad target"));
    hub.HandleAgentOutput(agentID, output("t-1", "partial\n", "replace"));
    hub.HandleAgentOutput(agentID, output("t-1", "Invalid target\n", "append", true, true));
    auto run = runInSnapshot("t-1");
    EXPECT_EQ(json::serialize(run.at("segments")),
              R"([{"text":"partial\n","error":false},{"text":"Invalid target\n","error":true}])");
    EXPECT_EQ(run.at("failed"), true);
    EXPECT_EQ(run.at("complete"), true);
}

TEST_F(HubTest, RefusedRequestsGetANoticeAndReachNoAgent) {
    // agentID + 7 is an id that was never registered. The long target is one character over
    // kMaxTargetLength, which the notice gives as 1024.
    const std::pair<std::string, std::string> cases[] = {
        {"not json", "The console could not read the request"},
        {R"({"type":"dance"})", "Unknown request type \"dance\""},
        {R"({"type":"execute","command":"ping"})", "Choose an agent"},
        {execute(agentID + 7, "ping", "x"), "That agent is not connected"},
        {execute(agentID, "rm", "x"), "Agent fra-1 has no command \"rm\""},
        {execute(agentID, "ping", "x", "ipv5"), "The IP version is auto, ipv4 or ipv6"},
        {execute(agentID, "ping", std::string(kMaxTargetLength + 1, 'a')),
         "The target is longer than 1024 characters"},
        {R"({"type":"stop","run_id":"t-99"})", "No such run"},
    };
    for (const auto& [request, notice] : cases) {
        SCOPED_TRACE(request.substr(0, 80));
        hub.HandlePageMessage(pageID, request);
        auto last = pageInbox.last();
        EXPECT_EQ(last.at("type"), "notice");
        EXPECT_EQ(last.at("message").as_string(), notice);
    }
    // None of the refused requests reached the agent.
    EXPECT_TRUE(agentInbox.messages.empty());
}

TEST_F(HubTest, TargetOfACommandThatIgnoresItIsNotSent) {
    // speed ignores its target, so the target is cleared and an empty ip_version is sent as
    // "auto".
    hub.HandlePageMessage(pageID, execute(agentID, "speed", "example.com", ""));
    auto request = agentInbox.last();
    EXPECT_EQ(request.at("target"), "");
    EXPECT_EQ(request.at("ip_version"), "auto");
}

// mtr allows one queued run, so the second request is refused with a notice; once t-1 completes,
// the same request is relayed.
TEST_F(HubTest, AnnouncedQueueLimitIsKept) {
    hub.HandlePageMessage(pageID, execute(agentID, "mtr", "192.0.2.1"));
    hub.HandlePageMessage(pageID, execute(agentID, "mtr", "192.0.2.2"));
    EXPECT_EQ(agentInbox.messages.size(), 1u);
    EXPECT_EQ(pageInbox.last().at("type"), "notice");
    hub.HandleAgentOutput(agentID, output("t-1", "", "append", true));
    hub.HandlePageMessage(pageID, execute(agentID, "mtr", "192.0.2.2"));
    EXPECT_EQ(agentInbox.messages.size(), 2u);
}

// A stop is relayed once and marks the run as stopping; after completion a second stop gets a
// notice, so the agent has seen only the execute and the stop.
TEST_F(HubTest, StopIsRelayedOnceWhileTheRunGoesOn) {
    hub.HandlePageMessage(pageID, execute(agentID, "ping", "example.com"));
    hub.HandlePageMessage(pageID, R"({"type":"stop","run_id":"t-1"})");
    auto stop = agentInbox.last();
    EXPECT_EQ(json::serialize(stop), R"({"type":"stop_command","command_id":"t-1"})");
    EXPECT_EQ(pageInbox.ofType("run").back().at("run").at("stopping"), true);

    hub.HandleAgentOutput(agentID, output("t-1", "", "append", true));
    hub.HandlePageMessage(pageID, R"({"type":"stop","run_id":"t-1"})");
    EXPECT_EQ(pageInbox.last().at("message"), "That run has already ended");
    EXPECT_EQ(agentInbox.messages.size(), 2u);
}

// Output that claims t-1 from another agent, and output for an unknown run, are both dropped
// without reaching the page, and t-1 stays open.
TEST_F(HubTest, OutputIsTakenOnlyFromTheRunsOwnConnection) {
    Inbox otherInbox;
    AgentID other = hub.AddAgent(handshake("ams-1"), "127.0.0.1:5001", otherInbox.sender());
    hub.HandlePageMessage(pageID, execute(agentID, "ping", "example.com"));
    size_t before = pageInbox.messages.size();
    hub.HandleAgentOutput(other, output("t-1", "forged\n", "replace", true));
    hub.HandleAgentOutput(agentID, output("t-404", "stray\n", "replace"));
    EXPECT_EQ(pageInbox.messages.size(), before);
    EXPECT_EQ(runInSnapshot("t-1").at("complete"), false);
}

// Removing an agent marks it offline and ends its open runs with an error output. A later
// reconnect under the same name gets a new id and removes the old offline entry with an
// agent_removed event.
TEST_F(HubTest, DisconnectEndsRunsAndAReturningAgentReplacesItsOfflineEntry) {
    hub.HandlePageMessage(pageID, execute(agentID, "ping", "example.com"));
    hub.RemoveAgent(agentID);
    EXPECT_EQ(hub.OnlineAgents(), 0u);
    auto offline = pageInbox.ofType("agent").back().at("agent");
    EXPECT_EQ(offline.at("online"), false);
    auto lost = pageInbox.ofType("output").back();
    EXPECT_EQ(lost.at("is_error"), true);
    EXPECT_EQ(lost.at("is_complete"), true);
    EXPECT_EQ(lost.at("output"), "Agent disconnected before the run ended\n");

    hub.HandlePageMessage(pageID, execute(agentID, "ping", "example.com"));
    EXPECT_EQ(pageInbox.last().at("message"), "That agent is not connected");

    Inbox again;
    AgentID back = hub.AddAgent(handshake("fra-1"), "127.0.0.1:5002", again.sender());
    EXPECT_NE(back, agentID);
    auto removed = pageInbox.ofType("agent_removed");
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].at("id"), agentID);
    EXPECT_EQ(pageInbox.last().at("agent").at("online"), true);
    EXPECT_EQ(hub.OnlineAgents(), 1u);
}

// t-1 stays running while kMaxKeptRuns + 5 more runs finish. The snapshot keeps kMaxKeptRuns runs:
// the running t-1 first and the newest finished ones, ending with t-(kMaxKeptRuns + 6).
TEST_F(HubTest, OldFinishedRunsAreForgottenButRunningOnesKept) {
    hub.HandlePageMessage(pageID, execute(agentID, "ping", "still-running"));
    for (size_t i = 0; i < kMaxKeptRuns + 5; ++i) {
        hub.HandlePageMessage(pageID, execute(agentID, "ping", "x"));
        // Loop run i gets id t-(i + 2), because t-1 was taken before the loop; i = 0 gives t-2.
        hub.HandleAgentOutput(agentID, output(fmt::format("t-{}", i + 2), "", "append", true));
    }
    Inbox late;
    hub.AddPage(late.sender());
    auto runs = late.messages.at(0).at("runs").as_array();
    EXPECT_EQ(runs.size(), kMaxKeptRuns);
    EXPECT_EQ(runs.front().at("id"), "t-1");
    EXPECT_EQ(runs.back().at("id").as_string(), fmt::format("t-{}", kMaxKeptRuns + 6));
}

}  // namespace
}  // namespace vesk::console
