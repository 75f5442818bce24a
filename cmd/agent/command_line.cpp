/*
 * Turns the agent's arguments into Options plus an exit decision. ParseCommandLine reads the
 * arguments left to right and treats one or two leading dashes alike. A value comes after '=' or,
 * for -c only, from the next argument. It stops at the first non-option or after "--". Bad syntax,
 * an unknown flag, a missing -c value or a bad -version value returns at once with status 2 and an
 * error line above the usage text; -h or -help returns status 0 with the usage text alone.
 */
#include "cmd/agent/command_line.hpp"

#include <optional>

#include <fmt/format.h>

namespace vesk::cmd {
namespace {

std::string usage(std::string_view program) {
    return fmt::format(
        "Usage of {}:\n"
        "  -c string\n"
        "    \tPath to agent configuration file (default \"agent.yaml\")\n"
        "  -version\n"
        "    \tShow version information\n",
        program);
}

// Only these exact spellings are accepted; anything else, such as "yes" or an empty value, yields
// nullopt so the caller can report it.
std::optional<bool> parseBool(std::string_view text) {
    for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
        if (text == yes) {
            return true;
        }
    }
    for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
        if (text == no) {
            return false;
        }
    }
    return std::nullopt;
}

}  // namespace

CommandLine ParseCommandLine(std::string_view program, std::span<const std::string> args) {
    CommandLine result;
    auto fail = [&](std::string message) {
        result.exitStatus = 2;
        result.diagnostics = message + "\n" + usage(program);
        return result;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        // A lone "-" or a plain word such as "run" ends option parsing without being consumed.
        if (arg.size() < 2 || arg[0] != '-') {
            break;
        }
        std::string_view name = arg.substr(1);
        if (name[0] == '-') {
            name.remove_prefix(1);
            if (name.empty()) {  // "--" ends the options
                break;
            }
        }
        // Once the dashes are stripped, the name must start with a real character, so "---x" and
        // "-=x" are rejected here.
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return fail(fmt::format("bad flag syntax: {}", arg));
        }
        std::optional<std::string_view> value;
        if (auto eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        if (name == "version") {
            auto on = value ? parseBool(*value) : std::optional<bool>(true);
            if (!on) {
                return fail(
                    fmt::format("invalid boolean value \"{}\" for -version: parse error", *value));
            }
            result.options.showVersion = *on;
        } else if (name == "c") {
            if (!value) {
                if (i + 1 >= args.size()) {
                    return fail("flag needs an argument: -c");
                }
                // The next argument is taken as it is, so "-c -version" sets the path to
                // "-version".
                value = args[++i];
            }
            result.options.configPath = std::string(*value);
        } else if (name == "h" || name == "help") {
            result.exitStatus = 0;
            result.diagnostics = usage(program);
            return result;
        } else {
            return fail(fmt::format("flag provided but not defined: -{}", name));
        }
    }
    return result;
}

}  // namespace vesk::cmd
