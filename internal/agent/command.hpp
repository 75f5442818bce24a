#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "internal/utils/process.hpp"

namespace vesk::agent {

// True when a template needs the shell: it holds "|", "&&", "||", ">", "<" or ";".
bool needsShell(std::string_view commandTemplate);

// True when the command text holds "|", "&&" or "||"; such commands get a shorter grace
// period between interrupt and kill.
bool isComplexCommand(std::string_view commandText);

// The target as one shell word that the shell takes literally: 'it'\''s'.
std::string shellQuote(std::string_view text);

// The process for a template and an optional target. The target never changes how the
// template is run: it is one more argument, or one literally quoted shell word. Nothing when
// the template holds no word at all. Template commands start in a process group of their
// own so that a stop reaches every process of a pipeline.
std::optional<utils::SpawnOptions> createCommand(std::string_view commandTemplate,
                                                 std::optional<std::string_view> target);

// "host" and "port" of a target with exactly one ":"; the whole target and no port otherwise
// (IPv6 literals and bracketed forms stay whole).
struct HostPort {
    std::string host;
    std::optional<std::string> port;
};
HostPort splitTargetPort(std::string_view target);

// The resolved address in place of the host: "192.0.2.7", "192.0.2.7:443" (also for an
// IPv4-mapped IPv6 address), "[2001:db8::7]:443".
std::string formatResolvedTarget(const boost::asio::ip::address& address,
                                 const std::optional<std::string>& port);

}  // namespace vesk::agent
