#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/utils/error.hpp"

namespace vesk::config {

struct ServerConfig {
    std::string Host;
    int64_t Port = 0;
    std::string Password;
    bool TLS = false;
};

struct AgentDetails {
    std::string Location;
    std::string Datacenter;
    std::string TestIP;
    std::string Description;
};

struct AgentInfo {
    std::string Name;
    std::string Group;
    AgentDetails Details;
};

struct LogConfig {
    std::string LogLevel;
};

// One allowed command: a template run as a process, or a built-in plugin.
struct CommandTemplate {
    std::string Template;
    std::string UsePlugin;
    std::string Description;
    bool IgnoreTarget = false;
    int64_t MaximumQueue = 0;  // only announced to the server
};

// The handshake's form of one command.
struct CommandInfo {
    std::string Name;
    std::string Template;
    std::string UsePlugin;
    std::string Description;
    bool IgnoreTarget = false;
    int64_t MaximumQueue = 0;
};

// The parsed configuration file; read-only once loaded.
class AgentConfig {
public:
    ServerConfig Server;
    AgentInfo Agent;
    LogConfig Log;
    std::map<std::string, CommandTemplate> Commands;

    // True when the name is a configured command (exact, case-sensitive).
    bool IsCommandAllowed(std::string_view name) const;
    // The command's entry, or nothing when it is not configured.
    std::optional<CommandTemplate> GetCommandConfig(std::string_view name) const;
    // The configured commands in file order; names without an entry are skipped.
    std::vector<CommandInfo> GetAvailableCommands() const;

    // The command names in the order the file writes them. May name commands that are
    // not in Commands and miss some that are; users look each one up.
    const std::vector<std::string>& OrderedCommands() const { return orderedCommands; }

private:
    friend Result<AgentConfig> ParseAgentConfig(const std::string& text);
    std::vector<std::string> orderedCommands;
};

// Reads and parses the file. Errors: "error reading agent config file: ..." and
// "error parsing agent config file: ...".
Result<AgentConfig> LoadAgentConfig(const std::string& path);

// Parses configuration text; errors are the parser's, without the file context.
Result<AgentConfig> ParseAgentConfig(const std::string& text);

}  // namespace vesk::config
