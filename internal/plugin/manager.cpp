/*
 * Keeps two name-to-constructor registries filled during static initialisation, and a global
 * Manager built on the first GetManager call from every constructor registered by then. The
 * manager dispatches runs by plugin name. It uses the command-id entry point when the plugin
 * implements PluginWithID. It also tracks the processes of running commands so that a stop can
 * kill them. ExecutePluginCommand asks the plugin's queue limit before dispatching, and free
 * helpers strip shell characters from targets and look programs up on the search path.
 */
#include "internal/plugin/manager.hpp"

#include <algorithm>

#include "internal/utils/strings.hpp"

namespace vesk::plugin {
namespace {

using Registry = std::map<std::string, PluginConstructor>;

// Function-local statics: registrations run during static initialisation, in an order
// between units that nobody controls, so the registries must exist on first touch.
Registry& agentPluginRegistry() {
    static Registry registry;
    return registry;
}

// Plugins of the server side; the agent registers none, so this stays empty.
Registry& serverPluginRegistry() {
    static Registry registry;
    return registry;
}

// Agent constructors come first, then server ones. Each constructor is called once here and a null
// instance is skipped. Register keys by GetName, not by the registry key, so a later instance with
// the same name replaces an earlier one.
void registerPlugins(Manager& manager) {
    for (const auto* registry : {&agentPluginRegistry(), &serverPluginRegistry()}) {
        for (const auto& [_, construct] : *registry) {
            if (auto instance = construct()) {
                manager.Register(std::move(instance));
            }
        }
    }
}

}  // namespace

void RegisterAgentPlugin(std::string name, PluginConstructor constructor) {
    agentPluginRegistry()[std::move(name)] = std::move(constructor);
}

void Manager::Register(std::shared_ptr<Plugin> plugin) {
    auto name = plugin->GetName();
    plugins[std::move(name)] = std::move(plugin);
}

std::shared_ptr<Plugin> Manager::GetPlugin(std::string_view name) const {
    // plugins is ordered with std::less<>, so find takes the string_view without building a
    // std::string.
    auto it = plugins.find(name);
    return it == plugins.end() ? nullptr : it->second;
}

std::vector<std::string> Manager::ListPlugins() const {
    std::vector<std::string> names;
    names.reserve(plugins.size());
    // std::map iteration yields the names in ascending key order.
    for (const auto& [name, _] : plugins) {
        names.push_back(name);
    }
    return names;
}

boost::asio::awaitable<Result<void>> Manager::ExecutePluginStreamingWithID(
    std::string name, std::string target, std::string commandID, StreamingCallback callback) {
    auto plugin = GetPlugin(name);
    if (!plugin) {
        co_return Error(fmt::format("plugin '{}' not found", name));
    }
    // The dynamic_cast picks the id-taking entry point; any other plugin gets ExecuteStreaming and
    // the command id is dropped.
    if (auto* withID = dynamic_cast<PluginWithID*>(plugin.get())) {
        co_return co_await withID->ExecuteStreamingWithID(std::move(target), std::move(commandID),
                                                          std::move(callback));
    }
    co_return co_await plugin->ExecuteStreaming(std::move(target), std::move(callback));
}

void Manager::RegisterActiveCommand(std::string commandID, std::shared_ptr<utils::Process> process) {
    // A second registration under the same id replaces the earlier process pointer without killing
    // that process.
    activeCommands[std::move(commandID)] = std::move(process);
}

void Manager::UnregisterActiveCommand(std::string_view commandID) {
    // An unknown id is ignored.
    if (auto it = activeCommands.find(commandID); it != activeCommands.end()) {
        activeCommands.erase(it);
    }
}

bool Manager::StopActiveCommand(std::string_view commandID) {
    auto it = activeCommands.find(commandID);
    if (it == activeCommands.end()) {
        return false;
    }
    // No interrupt and no grace period: a plugin's tool has nothing to save. An unstarted or
    // already finished process has nothing to kill, and that is not a failure here.
    if (it->second && it->second->Started()) {
        (void)it->second->Kill();
    }
    // The entry is removed whether or not a kill happened, and Kill's result is discarded.
    activeCommands.erase(it);
    return true;
}

Manager& GetManager() {
    // registerPlugins runs only on this first call, so constructors registered afterwards are
    // never instantiated.
    static Manager* globalManager = [] {
        auto* manager = new Manager();  // lives until the process ends, like its plugins
        registerPlugins(*manager);
        return manager;
    }();
    return *globalManager;
}

std::vector<std::string> GetRegisteredPlugins() { return GetManager().ListPlugins(); }

bool IsCommandAvailable(std::string_view program) { return utils::LookPath(program).has_value(); }

std::string SanitizeTarget(std::string_view target) {
    std::string out;
    out.reserve(target.size());
    for (char c : target) {
        if (std::string_view(";&|`$()<>").find(c) == std::string_view::npos) {
            out += c;
        }
    }
    return std::string(utils::TrimSpace(out));
}

QueueDecision CheckPluginQueueLimit(std::string_view pluginName) {
    auto plugin = GetManager().GetPlugin(pluginName);
    // An unknown name gives a null pointer, which dynamic_cast passes through as null, so it falls
    // to the default decision, where canExecute is true.
    if (auto* queued = dynamic_cast<PluginWithQueueControl*>(plugin.get())) {
        return queued->CheckQueueLimit();
    }
    return {};
}

boost::asio::awaitable<Result<void>> ExecutePluginCommand(std::string pluginName,
                                                          std::string target,
                                                          std::string commandID,
                                                          StreamingCallback callback) {
    // A refusal goes to the callback as (message, true, true) only when a callback is set. It
    // returns Ok, so the caller does not report it a second time.
    auto decision = CheckPluginQueueLimit(pluginName);
    if (!decision.canExecute) {
        if (callback) {
            callback(decision.message, true, true);
        }
        co_return Ok();
    }
    co_return co_await GetManager().ExecutePluginStreamingWithID(
        std::move(pluginName), std::move(target), std::move(commandID), std::move(callback));
}

bool StopPluginCommand(std::string_view commandID) {
    return GetManager().StopActiveCommand(commandID);
}

}  // namespace vesk::plugin
