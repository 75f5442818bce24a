/*
 * Holds the console's in-memory state: agents by numeric id, runs by string id with runOrder
 * giving their start order, and pages by id with their Senders. Agent connections feed AddAgent,
 * HandleAgentOutput and RemoveAgent. Page connections feed AddPage and HandlePageMessage, which
 * dispatches to execute or stop. Each change becomes a JSON event that is broadcast to every page,
 * while a refusal goes back as a notice only to the page that asked. Finished runs are trimmed to
 * kMaxKeptRuns after a run completes or an agent goes offline.
 */
#include "internal/console/hub.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <random>

#include "internal/logger/global.hpp"

namespace vesk::console {
namespace {

namespace json = boost::json;

// Serves as both the output and the error text of the completion made up for runs whose agent went
// away.
constexpr std::string_view kDisconnectedText = "Agent disconnected before the run ended\n";

// Builds a two-member object; for example, event("agent_removed", "id", 3) gives
// {"type":"agent_removed","id":3}.
std::string event(std::string_view type, std::string_view key, json::value value) {
    json::object object;
    object["type"] = type;
    object[key] = std::move(value);
    return json::serialize(object);
}

// Returns an empty view when the key is missing or not a string, so such requests reach the same
// checks as empty input. The view points into the object.
std::string_view stringField(const json::object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    if (value == nullptr || !value->is_string()) {
        return {};
    }
    return value->get_string();
}

}  // namespace

// Prints one random_device value as zero-padded hex, at least 8 digits.
std::string RandomRunIDPrefix() {
    std::random_device random;
    return fmt::format("{:08x}", random());
}

Hub::Hub(std::string runIDPrefix) : runIDPrefix(std::move(runIDPrefix)) {}

AgentID Hub::AddAgent(Handshake handshake, std::string address, Sender toAgent) {
    // An agent that reconnects is listed once: its offline entry makes room for the new one.
    for (auto it = agents.begin(); it != agents.end();) {
        if (!it->second.send && it->second.handshake.Agent.Name == handshake.Agent.Name) {
            broadcast(event("agent_removed", "id", it->first));
            it = agents.erase(it);
        } else {
            ++it;
        }
    }
    // Ids start at 1 and are never reused, so 0 never names an agent; HandlePageMessage relies on
    // this for unreadable ids.
    AgentID id = nextAgent++;
    auto& agent = agents[id];
    agent = Agent{std::move(handshake), std::move(address), std::move(toAgent)};
    // The new agent is announced after the removals, so pages drop the old entry before they see
    // the new one.
    broadcast(event("agent", "agent", agentJson(id, agent)));
    return id;
}

// Unknown ids are ignored. The entry is kept, and clearing its Sender is what marks it offline.
void Hub::RemoveAgent(AgentID id) {
    auto found = agents.find(id);
    if (found == agents.end()) {
        return;
    }
    found->second.send = nullptr;
    for (auto& [runID, run] : runs) {
        if (run.agent == id && !run.complete) {
            // Builds the same completing, failing append message an agent would send, so pages
            // apply it like real output.
            agent::CommandResponse lost;
            lost.CommandID = runID;
            lost.Output = kDisconnectedText;
            lost.Error = kDisconnectedText;
            lost.IsComplete = true;
            lost.IsError = true;
            lost.OutputMode = agent::kOutputModeAppend;
            applyOutput(run, lost);
        }
    }
    broadcast(event("agent", "agent", agentJson(id, found->second)));
    // Runs that just ended count as finished, so trimming may forget some of them at once.
    forgetOldRuns();
}

void Hub::HandleAgentOutput(AgentID from, const agent::CommandResponse& response) {
    auto found = runs.find(response.CommandID);
    // Each run's messages come on the connection its request went out on; anything else is
    // not ours to show.
    if (found == runs.end() || found->second.agent != from) {
        logger::Debugf("Output for unknown run {} ignored", response.CommandID);
        return;
    }
    // The first completion ends the run; a plugin may report a second failure after it.
    if (found->second.complete) {
        return;
    }
    // applyOutput sets complete from this message, so the check right after tells whether this
    // message ended the run.
    applyOutput(found->second, response);
    if (found->second.complete) {
        logger::Infof("Run {} ended{}", response.CommandID,
                      found->second.failed ? " with an error" : "");
        forgetOldRuns();
    }
}

// Replace resets the output to a single non-error segment, even when IsError is set. Append drops
// empty text but still updates the flags. failed is sticky. For example, appending "a", then "b"
// as an error, then replacing with "c" leaves segments [{"c",false}] with failed true.
void Hub::applyOutput(Run& run, const agent::CommandResponse& response) {
    std::string_view mode = response.OutputMode;
    if (mode == agent::kOutputModeReplace) {
        run.segments.assign(1, Segment{response.Output, false});
    } else {
        // The agent marks every message; an unmarked one adds to what we hold.
        mode = agent::kOutputModeAppend;
        if (!response.Output.empty()) {
            run.segments.push_back(Segment{response.Output, response.IsError});
        }
    }
    run.failed = run.failed || response.IsError;
    run.complete = response.IsComplete;
    json::object object;
    object["type"] = "output";
    object["run_id"] = run.id;
    // The mode sent to pages is normalized, so they only ever see "replace" or "append".
    object["mode"] = mode;
    object["output"] = response.Output;
    object["is_error"] = response.IsError;
    object["is_complete"] = response.IsComplete;
    broadcast(json::serialize(object));
}

// The page joins pages only after its snapshot has been handed to its Sender, so every later
// broadcast reaches it after the snapshot.
PageID Hub::AddPage(Sender toPage) {
    PageID id = nextPage++;
    json::array agentList;
    for (const auto& [agentID, agent] : agents) {
        agentList.push_back(agentJson(agentID, agent));
    }
    json::array runList;
    for (const auto& runID : runOrder) {
        // runs.at expects every id in runOrder to be in runs; execute adds to both, and
        // forgetOldRuns removes from both.
        runList.push_back(runJson(runs.at(runID)));
    }
    json::object snapshot;
    snapshot["type"] = "snapshot";
    snapshot["agents"] = std::move(agentList);
    snapshot["runs"] = std::move(runList);
    toPage(json::serialize(snapshot));
    pages.emplace(id, std::move(toPage));
    return id;
}

void Hub::RemovePage(PageID id) {
    pages.erase(id);
}

void Hub::HandlePageMessage(PageID from, std::string_view message) {
    boost::system::error_code ec;
    json::value value = json::parse(message, ec);
    if (ec || !value.is_object()) {
        notice(from, "The console could not read the request");
        return;
    }
    const auto& request = value.get_object();
    std::string_view type = stringField(request, "type");
    if (type == "execute") {
        const auto* agentID = request.if_contains("agent_id");
        if (agentID == nullptr || !agentID->is_number()) {
            notice(from, "Choose an agent");
            return;
        }
        boost::system::error_code numberEc;
        // A negative or fractional agent_id fails the conversion and becomes 0, which no agent
        // has, so the page is told the agent is not connected.
        auto id = agentID->to_number<AgentID>(numberEc);
        // A missing or non-string command, target or ip_version arrives as an empty string.
        execute(from, numberEc ? 0 : id, std::string(stringField(request, "command")),
                std::string(stringField(request, "target")),
                std::string(stringField(request, "ip_version")));
    } else if (type == "stop") {
        stop(from, std::string(stringField(request, "run_id")));
    } else {
        notice(from, fmt::format("Unknown request type \"{}\"", type));
    }
}

// Checks run in this order: the agent is online, it announced the command, the IP version, the
// target length, then the queue limit. Only the first failing check is reported.
void Hub::execute(PageID from, AgentID agentID, std::string command, std::string target,
                  std::string ipVersion) {
    auto found = agents.find(agentID);
    if (found == agents.end() || !found->second.send) {
        notice(from, "That agent is not connected");
        return;
    }
    const auto& agent = found->second;
    const auto& commands = agent.handshake.Commands;
    // The command must be one the agent announced in its handshake.
    auto info = std::find_if(commands.begin(), commands.end(),
                             [&](const config::CommandInfo& c) { return c.Name == command; });
    if (info == commands.end()) {
        notice(from,
               fmt::format("Agent {} has no command \"{}\"", agent.handshake.Agent.Name, command));
        return;
    }
    if (ipVersion.empty()) {
        ipVersion = "auto";
    }
    if (ipVersion != "auto" && ipVersion != "ipv4" && ipVersion != "ipv6") {
        notice(from, "The IP version is auto, ipv4 or ipv6");
        return;
    }
    // The length is measured in bytes of the string.
    if (target.size() > kMaxTargetLength) {
        notice(from, fmt::format("The target is longer than {} characters", kMaxTargetLength));
        return;
    }
    // The target is cleared after the length check, so an over-long target is refused even for
    // commands that ignore it.
    if (info->IgnoreTarget) {
        target.clear();
    }
    // The agent announces how many runs of a command it takes at once but leaves counting
    // them to us.
    if (info->MaximumQueue > 0) {
        // Counts the unfinished runs of this command on this agent, including those being stopped.
        // For example, with MaximumQueue 2 and two such runs, a third is refused. A value of zero
        // or less means no limit.
        auto running = std::count_if(runs.begin(), runs.end(), [&](const auto& entry) {
            const Run& run = entry.second;
            return run.agent == agentID && run.command == command && !run.complete;
        });
        if (running >= info->MaximumQueue) {
            notice(from, fmt::format("{} already runs {} of {} at once; wait for one to end",
                                     agent.handshake.Agent.Name, running, command));
            return;
        }
    }

    Run run;
    // Gives ids such as "1a2b3c4d-7", where the counter is shared by all agents.
    run.id = fmt::format("{}-{}", runIDPrefix, nextRun++);
    run.agent = agentID;
    run.agentName = agent.handshake.Agent.Name;
    run.command = command;
    run.target = target;
    run.ipVersion = ipVersion;
    agent::CommandRequest request{.Type = std::string(agent::kMessageExecuteCommand),
                                  .CommandName = command,
                                  .Target = target,
                                  .CommandID = run.id,
                                  .IPVersion = ipVersion};
    logger::Infof("Run {} started: {} \"{}\" on {}", run.id, command, target, run.agentName);
    // The run is stored and announced before the request goes out, so any output that answers it
    // finds its run.
    runOrder.push_back(run.id);
    auto& stored = runs[run.id] = std::move(run);
    broadcast(event("run", "run", runJson(stored)));
    agent.send(EncodeCommandRequest(request));
}

// Stopping only marks the run and asks the agent. The run stays unfinished until the agent reports
// completion, or until RemoveAgent ends it.
void Hub::stop(PageID from, const std::string& runID) {
    auto found = runs.find(runID);
    if (found == runs.end()) {
        notice(from, "No such run");
        return;
    }
    auto& run = found->second;
    if (run.complete) {
        notice(from, "That run has already ended");
        return;
    }
    auto agent = agents.find(run.agent);
    if (agent == agents.end() || !agent->second.send) {
        notice(from, "The run's agent is not connected");
        return;
    }
    logger::Infof("Stopping run {}", runID);
    run.stopping = true;
    broadcast(event("run", "run", runJson(run)));
    agent->second.send(EncodeCommandRequest(agent::CommandRequest{
        .Type = std::string(agent::kMessageStopCommand), .CommandID = runID}));
}

// Walks runs oldest first and removes finished runs until at most kMaxKeptRuns remain. For
// example, with 201 runs where the oldest is still going and the second has finished, the second
// is removed.
void Hub::forgetOldRuns() {
    // Runs still going are kept whatever their number: their output is still to come.
    auto it = runOrder.begin();
    while (runs.size() > kMaxKeptRuns && it != runOrder.end()) {
        auto run = runs.find(*it);
        if (run->second.complete) {
            runs.erase(run);
            it = runOrder.erase(it);
        } else {
            ++it;
        }
    }
}

// A notice for a page that has already gone is dropped.
void Hub::notice(PageID to, std::string text) {
    auto page = pages.find(to);
    if (page != pages.end()) {
        page->second(event("notice", "message", json::string(text)));
    }
}

void Hub::broadcast(const std::string& message) {
    for (const auto& [id, send] : pages) {
        send(message);
    }
}

std::size_t Hub::OnlineAgents() const {
    return std::count_if(agents.begin(), agents.end(),
                         [](const auto& entry) { return static_cast<bool>(entry.second.send); });
}

// Builds the agent object described in hub.hpp. online is derived from whether the Sender is set.
json::object Hub::agentJson(AgentID id, const Agent& agent) {
    const auto& info = agent.handshake.Agent;
    json::object details;
    details["location"] = info.Details.Location;
    details["datacenter"] = info.Details.Datacenter;
    details["test_ip"] = info.Details.TestIP;
    details["description"] = info.Details.Description;
    json::array commands;
    for (const auto& command : agent.handshake.Commands) {
        json::object entry;
        entry["name"] = command.Name;
        entry["description"] = command.Description;
        entry["template"] = command.Template;
        entry["use_plugin"] = command.UsePlugin;
        entry["ignore_target"] = command.IgnoreTarget;
        entry["max_queue"] = command.MaximumQueue;
        commands.push_back(std::move(entry));
    }
    json::object object;
    object["id"] = id;
    object["name"] = info.Name;
    object["group"] = info.Group;
    object["online"] = static_cast<bool>(agent.send);
    object["address"] = agent.address;
    object["details"] = std::move(details);
    object["commands"] = std::move(commands);
    return object;
}

// segments holds the output as applied so far, so a page that connects later shows the same text
// as one that saw every output event.
json::object Hub::runJson(const Run& run) {
    json::array segments;
    for (const auto& segment : run.segments) {
        json::object entry;
        entry["text"] = segment.text;
        entry["error"] = segment.error;
        segments.push_back(std::move(entry));
    }
    json::object object;
    object["id"] = run.id;
    object["agent_id"] = run.agent;
    object["agent"] = run.agentName;
    object["command"] = run.command;
    object["target"] = run.target;
    object["ip_version"] = run.ipVersion;
    object["complete"] = run.complete;
    object["failed"] = run.failed;
    object["stopping"] = run.stopping;
    object["segments"] = std::move(segments);
    return object;
}

}  // namespace vesk::console
