/*
 * Turns an execute request into something runnable: the command name must be allowed and
 * configured, and a target that is used and holds a domain is replaced by a resolved address.
 * Configured plugin commands become "plugin:<plugin> <target>" text. Template commands get the
 * target appended and a process built by createCommand. A failed lookup does not fail the request;
 * the target is then used as received.
 */
#include "internal/agent/prepare.hpp"

#include <fmt/format.h>

#include "internal/agent/command.hpp"
#include "internal/logger/global.hpp"
#include "internal/validator/validator.hpp"

namespace vesk::agent {

DomainResolver DefaultDomainResolver() {
    return [](std::string domain, std::string version) {
        return validator::ResolveDomainWithVersion(std::move(domain), std::move(version));
    };
}

// Only a host the validator classes as a domain is looked up; IP addresses and other input come
// back unchanged. Any selector other than "ipv4" or "ipv6", including an empty one, is sent as
// "auto". The first address is kept, with the target's port.
asio::awaitable<std::string> resolveTargetIfNeeded(std::string target, std::string ipVersion,
                                                   DomainResolver resolve) {
    auto [host, port] = splitTargetPort(target);
    if (validator::ValidateInput(host) != validator::InputType::Domain) {
        co_return target;
    }
    std::string version = ipVersion == "ipv4" || ipVersion == "ipv6" ? ipVersion : "auto";
    auto addresses = co_await resolve(host, version);
    if (!addresses) {
        logger::Warnf("Failed to resolve domain {} with IP version {}: {}, using original target",
                      host, ipVersion, addresses.error());
        co_return target;
    }
    if (addresses->empty()) {
        co_return target;
    }
    co_return formatResolvedTarget(addresses->front(), port);
}

asio::awaitable<Result<PreparedCommand>> prepareCommand(const config::AgentConfig& cfg,
                                                        ExecuteRequest request,
                                                        DomainResolver resolve) {
    const auto& name = request.commandName;
    if (!cfg.IsCommandAllowed(name)) {
        logger::Warnf("SECURITY: Blocked unauthorized command '{}' from server", name);
        co_return Error(fmt::format("command '{}' is not allowed", name));
    }
    auto entry = cfg.GetCommandConfig(name);
    if (!entry) {
        co_return Error(fmt::format("command configuration not found: {}", name));
    }
    std::string target = request.target;
    // With an empty target, or an entry that ignores targets, nothing is resolved or appended.
    bool useTarget = !target.empty() && !entry->IgnoreTarget;
    if (useTarget) {
        target = co_await resolveTargetIfNeeded(target, request.ipVersion, resolve);
    }
    // Checked before the template, so a plugin entry needs no template.
    if (!entry->UsePlugin.empty()) {
        co_return PreparedCommand{fmt::format("plugin:{} {}", entry->UsePlugin, target),
                                  std::nullopt};
    }
    if (entry->Template.empty()) {
        co_return Error(fmt::format("command template not found: {}", name));
    }
    // A target that starts with "-" would reach the program as an option chosen by whoever
    // sent the request, so it never runs.
    if (useTarget && target.starts_with('-')) {
        co_return Error("invalid target");
    }
    std::string commandText = entry->Template;
    std::optional<std::string_view> appended;
    if (useTarget) {
        commandText += " " + target;
        appended = target;
    }
    auto process = createCommand(entry->Template, appended);
    if (!process) {
        co_return Error("empty command");
    }
    co_return PreparedCommand{std::move(commandText), std::move(process)};
}

}  // namespace vesk::agent
