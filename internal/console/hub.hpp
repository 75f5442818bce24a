#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/agent/protocol.hpp"
#include "internal/console/messages.hpp"

// The console's state and rules, without any networking: the agents that are or were
// connected, the runs started from the page, and the events the page is sent. The server
// feeds it what arrives and hands it a Sender per peer; tests drive it directly.
namespace vesk::console {

// Runs kept for pages that connect later; older finished runs are forgotten first.
inline constexpr std::size_t kMaxKeptRuns = 200;
// Longest target the page may send; the agent checks the target itself.
inline constexpr std::size_t kMaxTargetLength = 1024;

// Queues one message for a peer. Never blocks and never fails: a peer that cannot keep up
// is dropped by its own session.
using Sender = std::function<void(std::string message)>;

using AgentID = std::uint64_t;
using PageID = std::uint64_t;

// Events sent to pages, one JSON object per message:
//   {"type":"snapshot","agents":[agent...],"runs":[run...]}  first, on connecting
//   {"type":"agent","agent":agent}           an agent connected or went offline
//   {"type":"agent_removed","id":n}          an offline agent came back under a new id
//   {"type":"run","run":run}                 a run was started or is being stopped
//   {"type":"output","run_id":s,"mode":"replace"|"append","output":s,"is_error":b,
//    "is_complete":b}                        one output message of a run, to be applied
//   {"type":"notice","message":s}            a request of this page was refused
// agent: {"id","name","group","online","address","details":{"location","datacenter",
//   "test_ip","description"},"commands":[{"name","description","template","use_plugin",
//   "ignore_target","max_queue"}]}
// run: {"id","agent_id","agent","command","target","ip_version","complete","failed",
//   "stopping","segments":[{"text","error"}]}; the segments are the output so far, applied.
// Requests from pages:
//   {"type":"execute","agent_id":n,"command":s,"target":s,"ip_version":"auto"|"ipv4"|"ipv6"}
//   {"type":"stop","run_id":s}
class Hub {
public:
    // Run ids are the prefix, a dash and a counter; the prefix keeps ids fresh across
    // restarts of the console while an agent still runs commands of an earlier one.
    explicit Hub(std::string runIDPrefix);

    // An agent completed its handshake. Offline entries of the same name give way to it.
    AgentID AddAgent(Handshake handshake, std::string address, Sender toAgent);
    // The agent's connection ended: it stays listed as offline, and its unfinished runs
    // end with an error, since their output can no longer reach us.
    void RemoveAgent(AgentID id);
    // One "command_output" message from the agent's connection.
    void HandleAgentOutput(AgentID from, const agent::CommandResponse& response);

    // A page connected; it is sent the snapshot at once.
    PageID AddPage(Sender toPage);
    void RemovePage(PageID id);
    // One request from a page; a refused one is answered with a notice to that page.
    void HandlePageMessage(PageID from, std::string_view message);

    std::size_t OnlineAgents() const;

private:
    struct Agent {
        Handshake handshake;
        std::string address;
        Sender send;  // empty once offline
    };
    struct Segment {
        std::string text;
        bool error = false;
    };
    struct Run {
        std::string id;
        AgentID agent = 0;
        std::string agentName;
        std::string command;
        std::string target;
        std::string ipVersion;
        std::vector<Segment> segments;
        bool complete = false;
        bool failed = false;
        bool stopping = false;
    };

    void execute(PageID from, AgentID agentID, std::string command, std::string target,
                 std::string ipVersion);
    void stop(PageID from, const std::string& runID);
    void applyOutput(Run& run, const agent::CommandResponse& response);
    void forgetOldRuns();
    void notice(PageID to, std::string text);
    void broadcast(const std::string& message);

    static boost::json::object agentJson(AgentID id, const Agent& agent);
    static boost::json::object runJson(const Run& run);

    std::string runIDPrefix;
    std::uint64_t nextRun = 1;
    AgentID nextAgent = 1;
    PageID nextPage = 1;
    std::map<AgentID, Agent> agents;
    std::map<std::string, Run> runs;
    std::deque<std::string> runOrder;  // oldest first
    std::map<PageID, Sender> pages;
};

// A fresh random prefix for run ids.
std::string RandomRunIDPrefix();

}  // namespace vesk::console
