#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "internal/config/config.hpp"
#include "internal/utils/error.hpp"
#include "internal/utils/process.hpp"

namespace vesk::agent {

// Resolves a domain for a selector ("ipv4", "ipv6", "auto"); the agent uses the process-wide
// DoH resolver, tests a resolver of their own.
using DomainResolver = std::function<boost::asio::awaitable<
    Result<std::vector<boost::asio::ip::address>>>(std::string domain, std::string version)>;

// The resolver the agent uses: validator::ResolveDomainWithVersion.
DomainResolver DefaultDomainResolver();

// A request turned into something to run: the command text, and the process for a template
// command (none for a plugin command, whose text starts with "plugin:").
struct PreparedCommand {
    std::string commandText;
    std::optional<utils::SpawnOptions> process;
};

// What an execute request asks for.
struct ExecuteRequest {
    std::string commandName;
    std::string target;
    std::string ipVersion;
};

// Checks the name against the configured commands, resolves a domain target, and builds the
// command. Errors are the texts the server is sent: "command '<name>' is not allowed",
// "command configuration not found: <name>", "command template not found: <name>",
// "invalid target", "empty command".
boost::asio::awaitable<Result<PreparedCommand>> prepareCommand(const config::AgentConfig& cfg,
                                                               ExecuteRequest request,
                                                               DomainResolver resolve);

// The target with a domain host replaced by its first address for the selector; the target
// as received when it holds no domain or the domain does not resolve.
boost::asio::awaitable<std::string> resolveTargetIfNeeded(std::string target,
                                                          std::string ipVersion,
                                                          DomainResolver resolve);

}  // namespace vesk::agent
