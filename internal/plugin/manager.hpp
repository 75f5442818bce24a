#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "internal/config/config.hpp"
#include "internal/plugin/plugin.hpp"
#include "internal/utils/error.hpp"
#include "internal/utils/process.hpp"

namespace vesk::plugin {

// Adds a plugin constructor to the agent registry; meant for static initialisation in the
// plugin's own unit. A second registration under one name replaces the first.
void RegisterAgentPlugin(std::string name, PluginConstructor constructor);

// Holds the plugins by name and the processes that running plugin commands own, so that a
// stop can kill them. Lives for the whole process and is used from the agent's one thread.
class Manager {
public:
    void SetConfig(std::shared_ptr<const config::AgentConfig> cfg) { config = std::move(cfg); }
    // The configuration, or nullptr before SetConfig.
    std::shared_ptr<const config::AgentConfig> GetConfig() const { return config; }

    // Stores the plugin under its GetName(), replacing an earlier one.
    void Register(std::shared_ptr<Plugin> plugin);
    // The plugin, or nullptr.
    std::shared_ptr<Plugin> GetPlugin(std::string_view name) const;
    // All plugin names, in no particular order.
    std::vector<std::string> ListPlugins() const;

    // Runs the plugin on the caller's coroutine, with the command id when it takes one.
    // Error "plugin '<name>' not found" for an unknown name; otherwise the plugin's result.
    boost::asio::awaitable<Result<void>> ExecutePluginStreamingWithID(std::string name,
                                                                      std::string target,
                                                                      std::string commandID,
                                                                      StreamingCallback callback);

    // The process a plugin run owns, registered before it starts so a stop can find it.
    void RegisterActiveCommand(std::string commandID, std::shared_ptr<utils::Process> process);
    void UnregisterActiveCommand(std::string_view commandID);
    // Kills the command's process at once (if started) and forgets it. False for an unknown id.
    bool StopActiveCommand(std::string_view commandID);

private:
    std::map<std::string, std::shared_ptr<Plugin>, std::less<>> plugins;
    std::map<std::string, std::shared_ptr<utils::Process>, std::less<>> activeCommands;
    std::shared_ptr<const config::AgentConfig> config;
};

// The process-wide manager, created with every registered plugin on first use.
Manager& GetManager();

// GetManager().ListPlugins(); callers that show the list sort it.
std::vector<std::string> GetRegisteredPlugins();

// True when the program is found on the search path.
bool IsCommandAvailable(std::string_view program);

// The target without ; & | ` $ ( ) < > and without white space at either end.
std::string SanitizeTarget(std::string_view target);

// The plugin's own queue decision; plugins without queue control, and unknown names, may run.
QueueDecision CheckPluginQueueLimit(std::string_view pluginName);

// Checks the queue limit, then runs the plugin. A refusal reaches the callback as
// (message, isError, isComplete) and is not an error.
boost::asio::awaitable<Result<void>> ExecutePluginCommand(std::string pluginName,
                                                          std::string target,
                                                          std::string commandID,
                                                          StreamingCallback callback);

// Kills the process registered under the id; false when the id is not known.
bool StopPluginCommand(std::string_view commandID);

}  // namespace vesk::plugin
