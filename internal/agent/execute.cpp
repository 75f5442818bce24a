// Command execution of Client: preparing a request, running a template command or a plugin,
// and stopping runs.
#include <deque>

#include <fmt/format.h>

#include "internal/agent/client.hpp"
#include "internal/logger/global.hpp"
#include "internal/plugin/manager.hpp"
#include "internal/utils/event.hpp"

namespace vesk::agent {
namespace {

// A prepared command whose text starts with this prefix runs as a plugin instead of as a process.
constexpr std::string_view kPluginPrefix = "plugin:";

// Output maps to sendOutput with isError false, Completion to sendCompletion, and Error to
// sendError.
enum class MessageKind { Output, Completion, Error };

struct PluginMessage {
    MessageKind kind;
    std::string text;
};

// The messages of one plugin run, written one after the other in the order the plugin asked
// for them, however it interleaves its callbacks with its own awaits.
struct PluginOutbox {
    explicit PluginOutbox(asio::any_io_executor executor) : idle(executor) {}

    std::deque<PluginMessage> pending;
    // True while a drain coroutine is running for this outbox. post spawns a new one only while it
    // is false, so at most one writer runs and messages leave in queue order.
    bool draining = false;
    // Notified by the drain when it ends, so the run can wait for its last message before leaving
    // the active list.
    utils::Event idle;
};

// The queue is re-checked after every await, so messages that callbacks post while a send is in
// progress go out in this same run. draining is cleared only once the queue is empty.
asio::awaitable<void> drainPluginOutbox(std::shared_ptr<Client> client,
                                        std::shared_ptr<Connection> conn, std::string commandID,
                                        std::shared_ptr<PluginOutbox> outbox) {
    while (!outbox->pending.empty()) {
        auto message = std::move(outbox->pending.front());
        outbox->pending.pop_front();
        switch (message.kind) {
            case MessageKind::Output:
                co_await client->sendOutput(conn, commandID, std::move(message.text), false);
                break;
            case MessageKind::Completion:
                co_await client->sendCompletion(conn, commandID);
                break;
            case MessageKind::Error:
                co_await client->sendError(conn, commandID, std::move(message.text));
                break;
        }
    }
    outbox->draining = false;
    outbox->idle.Notify();
}

}  // namespace

// self keeps the client alive across the awaits. Preparation errors go to the server as an error
// message for this id, and nothing is registered for them.
asio::awaitable<void> Client::executeCommand(std::shared_ptr<Connection> conn,
                                             CommandRequest request) {
    auto self = shared_from_this();
    const std::string id = request.CommandID;
    ExecuteRequest wanted{request.CommandName, request.Target, request.IPVersion};
    auto prepared = co_await prepareCommand(*config, std::move(wanted), options.resolve);
    if (!prepared) {
        co_await sendError(conn, id, prepared.error().Message());
        co_return;
    }
    logger::Infof("Executing command: {}", id);

    if (prepared->commandText.starts_with(kPluginPrefix)) {
        co_await executePluginCommand(conn, id, std::move(prepared->commandText));
        co_return;
    }

    auto process = std::make_shared<utils::Process>(executor);
    // Registered before the process runs, so stopCommand can find it during the run. It is removed
    // below whether the run succeeded or failed.
    storeActiveCommand(id, process, prepared->commandText);
    SnapshotSender send = [self, conn, id](std::string output, bool isError) {
        return self->sendOutput(conn, id, std::move(output), isError);
    };
    auto ran = co_await runCommandWithStreaming(process, std::move(*prepared->process),
                                                std::move(send), options.runnerTimings);
    if (!ran) {
        co_await sendError(conn, id, ran.error().Message());
    } else {
        // Also after a failed process: its failure went out with the final output.
        co_await sendCompletion(conn, id);
    }
    removeActiveCommand(id);
}

asio::awaitable<void> Client::executePluginCommand(std::shared_ptr<Connection> conn,
                                                   std::string commandID, std::string commandText) {
    auto self = shared_from_this();
    auto blank = commandText.find(' ');
    if (blank == std::string::npos) {
        co_await sendError(conn, commandID, "invalid plugin command format");
        co_return;
    }
    std::string name = commandText.substr(0, blank);
    if (name.starts_with(kPluginPrefix)) {
        name.erase(0, kPluginPrefix.size());
    }
    std::string target = commandText.substr(blank + 1);
    // Stored with no process; stopCommand reaches plugin runs through StopPluginCommand first.
    storeActiveCommand(commandID, nullptr, commandText);

    auto outbox = std::make_shared<PluginOutbox>(executor);
    // The plugin calls back synchronously, so the messages queue here and one coroutine
    // writes them; a callback never waits for the network.
    auto post = [self, conn, commandID, outbox](PluginMessage message) {
        outbox->pending.push_back(std::move(message));
        if (!outbox->draining) {
            outbox->draining = true;
            logger::SpawnLogged(self->executor, drainPluginOutbox(self, conn, commandID, outbox),
                                "plugin output");
        }
    };
    // An error posts only the error, with no completion after it. Otherwise the output is posted,
    // followed by a Completion when isComplete is set.
    plugin::StreamingCallback callback = [post](const std::string& output, bool isError,
                                                bool isComplete) {
        if (isError) {
            post({MessageKind::Error, output});
            return;
        }
        post({MessageKind::Output, output});
        if (isComplete) {
            post({MessageKind::Completion, ""});
        }
    };
    auto result = co_await plugin::ExecutePluginCommand(name, target, commandID, callback);
    if (!result) {
        // Queued behind whatever the plugin already posted, so the failure reaches the server
        // after its output.
        post({MessageKind::Error, result.error().Message()});
    }
    // draining is re-checked after each wake, so the command stays in the active list until its
    // last queued message has been written.
    while (outbox->draining) {
        co_await outbox->idle.Wait();
    }
    removeActiveCommand(commandID);
}

void Client::storeActiveCommand(std::string commandID, std::shared_ptr<utils::Process> process,
                                std::string commandText) {
    activeCommands.Store(std::move(commandID), {std::move(process), std::move(commandText)});
}

void Client::removeActiveCommand(const std::string& commandID) {
    activeCommands.Remove(commandID);
}

// Plugin runs are asked to stop first. Only when no plugin claims the id is the active list tried,
// and an id that neither knows is logged as a warning.
void Client::stopCommand(const std::string& commandID) {
    if (plugin::StopPluginCommand(commandID)) {
        logger::Infof("Stopping command: {}", commandID);
        return;
    }
    if (!activeCommands.Stop(commandID)) {
        logger::Warnf("No active command found to stop: {}", commandID);
        return;
    }
    logger::Infof("Stopping command: {}", commandID);
}

}  // namespace vesk::agent
