/*
 * Loads the agent configuration from a file through these steps: read the text, load it as YAML,
 * reject duplicate keys anywhere in the tree, then decode only known keys into AgentConfig.
 * Decoding goes through nested decodeMapping calls, each given a per-key function that returns a
 * FieldDecoder bound to the target field, or nothing for a key to ignore. Afterwards the command
 * order is taken from the tree, else the raw text, else the map's sorted order, and an empty log
 * level becomes "info". The accessors look commands up by name in Commands, and
 * GetAvailableCommands follows orderedCommands.
 */
#include "internal/config/config.hpp"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "internal/config/command_order.hpp"
#include "internal/utils/strings.hpp"

namespace vesk::config {
namespace {

// yaml-cpp decodes loosely (a quoted "8080" converts to a number, a key given twice is kept
// twice), while the file format is strict about both. So we walk the node tree ourselves and
// decode each field by its declared type, ignoring keys we do not know.

std::string where(const YAML::Node& node, std::string_view path) {
    // Mark().line counts from zero. path is dotted, as in "server.port".
    return fmt::format("line {}: {}", node.Mark().line + 1, path);
}

std::string_view kindName(const YAML::Node& node) {
    switch (node.Type()) {
        case YAML::NodeType::Sequence:
            return "a sequence";
        case YAML::NodeType::Map:
            return "a mapping";
        case YAML::NodeType::Scalar:
            // A non-specific "!" tag is what a quoted scalar carries, so quoted values are
            // reported as text.
            return node.Tag() == "!" ? "quoted text" : "a scalar";
        default:
            return "a value";
    }
}

Error typeError(const YAML::Node& node, std::string_view path, std::string_view want) {
    std::string shown =
        node.IsScalar() ? fmt::format(" \"{}\"", node.Scalar()) : std::string();
    return Error(fmt::format("{}: cannot decode {}{} as {}", where(node, path), kindName(node),
                             shown, want));
}

// A plain (unquoted) scalar, or one tagged explicitly with the wanted type.
bool isPlainOr(const YAML::Node& node, std::string_view tag) {
    // "?" marks a plain scalar, so a quoted number or boolean is refused unless it carries the
    // explicit type tag.
    return node.IsScalar() && (node.Tag() == "?" || node.Tag() == tag);
}

Result<void> decodeText(const YAML::Node& node, std::string_view path, std::string& out) {
    // A null value leaves out unchanged, so the field keeps its default.
    if (node.IsNull()) {
        return Ok();
    }
    if (!node.IsScalar()) {
        return typeError(node, path, "text");
    }
    // Any scalar, quoted or plain, is accepted as text: a plain 8080 becomes "8080".
    out = node.Scalar();
    return Ok();
}

std::optional<int64_t> parseInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    // Only lower-case prefixes count: "0x1F" is 31 and "-0o17" is -15. With size > 2 required, a
    // bare "0x" stays in base 10 and fails at the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o')) {
        base = text[1] == 'x' ? 16 : 8;
        text.remove_prefix(2);
    }
    uint64_t magnitude = 0;
    // from_chars into an unsigned type takes no sign, so "+-5" fails, and so do "1e3", "1.0" and
    // trailing text.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
    // The negative range is one larger: "-9223372036854775808" passes, "9223372036854775808" does
    // not.
    if (magnitude > kMax + (negative ? 1 : 0)) {
        return std::nullopt;
    }
    // 0 - magnitude wraps in unsigned arithmetic, and the conversion back is modular, which yields
    // INT64_MIN at the limit.
    return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

Result<void> decodeInteger(const YAML::Node& node, std::string_view path, int64_t& out) {
    if (node.IsNull()) {
        return Ok();
    }
    auto value = isPlainOr(node, "tag:yaml.org,2002:int") ? parseInteger(node.Scalar())
                                                          : std::nullopt;
    if (!value) {
        return typeError(node, path, "an integer");
    }
    out = *value;
    return Ok();
}

Result<void> decodeBool(const YAML::Node& node, std::string_view path, bool& out) {
    if (node.IsNull()) {
        return Ok();
    }
    // A quoted "yes" fails here and is reported as not a boolean.
    if (isPlainOr(node, "tag:yaml.org,2002:bool")) {
        // The YAML 1.2 forms, plus the 1.1 words that older files still use.
        static const std::pair<std::string_view, bool> kWords[] = {
            {"true", true},  {"True", true},   {"TRUE", true},  {"false", false},
            {"False", false}, {"FALSE", false}, {"yes", true},   {"Yes", true},
            {"YES", true},   {"no", false},    {"No", false},   {"NO", false},
            {"on", true},    {"On", true},     {"ON", true},    {"off", false},
            {"Off", false},  {"OFF", false},   {"y", true},     {"Y", true},
            {"n", false},    {"N", false},
        };
        // Only the listed spellings match, so "tRue" is refused.
        for (const auto& [word, value] : kWords) {
            if (node.Scalar() == word) {
                out = value;
                return Ok();
            }
        }
    }
    return typeError(node, path, "a boolean");
}

using FieldDecoder = std::function<Result<void>(const YAML::Node& value, const std::string& path)>;

// Decodes a mapping by key, exactly as written; keys without a decoder are ignored.
Result<void> decodeMapping(const YAML::Node& node, std::string_view path,
                           const std::function<FieldDecoder(const std::string& key)>& fieldFor) {
    if (node.IsNull()) {
        return Ok();
    }
    if (!node.IsMap()) {
        return typeError(node, path, "a mapping");
    }
    // The first failing field ends the decode and its error is returned as is.
    for (const auto& pair : node) {
        // Keys that are not scalars are skipped silently.
        if (!pair.first.IsScalar()) {
            continue;
        }
        const std::string& key = pair.first.Scalar();
        // An empty std::function tests false, which is how an unknown key is ignored.
        if (auto decode = fieldFor(key)) {
            // At the root, path is empty, so "server" stays "server" and its "port" becomes
            // "server.port".
            std::string fieldPath = path.empty() ? key : fmt::format("{}.{}", path, key);
            if (auto r = decode(pair.second, fieldPath); !r) {
                return r;
            }
        }
    }
    return Ok();
}

FieldDecoder text(std::string& out) {
    // The decoder holds out by reference. decodeConfig binds it to fields of cfg, which outlive
    // the decode.
    return [&out](const YAML::Node& n, const std::string& p) { return decodeText(n, p, out); };
}
FieldDecoder integer(int64_t& out) {
    return [&out](const YAML::Node& n, const std::string& p) { return decodeInteger(n, p, out); };
}
FieldDecoder boolean(bool& out) {
    return [&out](const YAML::Node& n, const std::string& p) { return decodeBool(n, p, out); };
}

// A key given twice in one mapping is an error anywhere in the document.
Result<void> rejectDuplicateKeys(const YAML::Node& node) {
    if (node.IsMap()) {
        // Maps each key to the line of its first occurrence, for the error message.
        std::map<std::string, int> seen;
        for (const auto& pair : node) {
            if (pair.first.IsScalar()) {
                auto [it, fresh] = seen.emplace(pair.first.Scalar(), pair.first.Mark().line + 1);
                if (!fresh) {
                    return Error(fmt::format("line {}: mapping key \"{}\" already defined at line {}",
                                             pair.first.Mark().line + 1, it->first, it->second));
                }
            }
            // Recursion reaches nested mappings and sequences, including sections the decoder
            // ignores.
            if (auto r = rejectDuplicateKeys(pair.second); !r) {
                return r;
            }
        }
    } else if (node.IsSequence()) {
        for (const auto& item : node) {
            if (auto r = rejectDuplicateKeys(item); !r) {
                return r;
            }
        }
    }
    return Ok();
}

Result<void> decodeCommand(const YAML::Node& node, const std::string& path, CommandTemplate& cmd) {
    // Keys not listed are ignored. A null value leaves that field at its default.
    return decodeMapping(node, path, [&cmd](const std::string& key) -> FieldDecoder {
        if (key == "template") return text(cmd.Template);
        if (key == "use_plugin") return text(cmd.UsePlugin);
        if (key == "description") return text(cmd.Description);
        if (key == "ignore_target") return boolean(cmd.IgnoreTarget);
        if (key == "maxmium_queue") return integer(cmd.MaximumQueue);
        return {};
    });
}

Result<void> decodeCommands(const YAML::Node& node, const std::string& path,
                            std::map<std::string, CommandTemplate>& commands) {
    if (node.IsNull()) {
        return Ok();
    }
    if (!node.IsMap()) {
        return typeError(node, path, "a mapping");
    }
    for (const auto& pair : node) {
        // Unlike decodeMapping, a command name that is not a scalar is an error, not skipped.
        if (!pair.first.IsScalar()) {
            return typeError(pair.first, path, "a command name");
        }
        CommandTemplate cmd;
        // The path becomes, for example, "commands.ping".
        if (auto r = decodeCommand(pair.second, path + "." + pair.first.Scalar(), cmd); !r) {
            return r;
        }
        // Duplicate names do not get here, because ParseAgentConfig rejects them before decoding.
        commands[pair.first.Scalar()] = std::move(cmd);
    }
    return Ok();
}

Result<void> decodeConfig(const YAML::Node& root, AgentConfig& cfg) {
    // Each known section returns a decoder that recurses with its own key table. "details" nests
    // one level deeper under "agent".
    return decodeMapping(root, "", [&cfg](const std::string& key) -> FieldDecoder {
        if (key == "server") {
            return [&cfg](const YAML::Node& n, const std::string& p) {
                return decodeMapping(n, p, [&cfg](const std::string& k) -> FieldDecoder {
                    if (k == "host") return text(cfg.Server.Host);
                    if (k == "port") return integer(cfg.Server.Port);
                    if (k == "password") return text(cfg.Server.Password);
                    if (k == "tls") return boolean(cfg.Server.TLS);
                    return {};
                });
            };
        }
        if (key == "agent") {
            return [&cfg](const YAML::Node& n, const std::string& p) {
                return decodeMapping(n, p, [&cfg](const std::string& k) -> FieldDecoder {
                    if (k == "name") return text(cfg.Agent.Name);
                    if (k == "group") return text(cfg.Agent.Group);
                    if (k == "details") {
                        return [&cfg](const YAML::Node& dn, const std::string& dp) {
                            auto& d = cfg.Agent.Details;
                            return decodeMapping(dn, dp, [&d](const std::string& dk) -> FieldDecoder {
                                if (dk == "location") return text(d.Location);
                                if (dk == "datacenter") return text(d.Datacenter);
                                if (dk == "test_ip") return text(d.TestIP);
                                if (dk == "description") return text(d.Description);
                                return {};
                            });
                        };
                    }
                    return {};
                });
            };
        }
        if (key == "log") {
            return [&cfg](const YAML::Node& n, const std::string& p) {
                return decodeMapping(n, p, [&cfg](const std::string& k) -> FieldDecoder {
                    if (k == "log_level") return text(cfg.Log.LogLevel);
                    return {};
                });
            };
        }
        if (key == "commands") {
            return [&cfg](const YAML::Node& n, const std::string& p) {
                return decodeCommands(n, p, cfg.Commands);
            };
        }
        return {};
    });
}

Result<std::string> readFile(const std::string& path) {
    // Once opened, the descriptor is closed on every later path, success or error.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto osError = [&path](std::string_view op, int err) {
        return Error(fmt::format("{} {}: {}", op, path, utils::LowerFirst(strerrordesc_np(err))));
    };
    if (fd < 0) {
        return osError("open", errno);
    }
    std::string content;
    char buffer[16384];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read cut short by a signal is retried rather than reported.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // errno is saved first because close may change it.
            int err = errno;
            ::close(fd);
            return osError("read", err);
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return content;
}

}  // namespace

bool AgentConfig::IsCommandAllowed(std::string_view name) const {
    // Commands uses std::less<std::string>, which has no heterogeneous find, so the view is copied
    // into a key.
    return Commands.find(std::string(name)) != Commands.end();
}

std::optional<CommandTemplate> AgentConfig::GetCommandConfig(std::string_view name) const {
    auto it = Commands.find(std::string(name));
    if (it == Commands.end()) {
        return std::nullopt;
    }
    // The caller gets a copy of the template, not a reference into the map.
    return it->second;
}

std::vector<CommandInfo> AgentConfig::GetAvailableCommands() const {
    std::vector<CommandInfo> infos;
    infos.reserve(orderedCommands.size());
    for (const auto& name : orderedCommands) {
        auto it = Commands.find(name);
        // The text scan can yield indented keys that are not commands. Those are dropped here.
        if (it == Commands.end()) {
            continue;
        }
        const auto& c = it->second;
        infos.push_back({name, c.Template, c.UsePlugin, c.Description, c.IgnoreTarget,
                         c.MaximumQueue});
    }
    return infos;
}

Result<AgentConfig> ParseAgentConfig(const std::string& text) {
    YAML::Node root;
    try {
        // A syntax error throws, and its message becomes the error. Empty text loads as a null
        // node and yields a default configuration.
        root = YAML::Load(text);
    } catch (const YAML::Exception& e) {
        return Error(e.what());
    }
    // Duplicate keys are checked before the root type and before any decoding.
    if (auto r = rejectDuplicateKeys(root); !r) {
        return std::move(r).error();
    }
    AgentConfig cfg;
    // Only a mapping or an empty document is accepted. A scalar or sequence root is refused.
    if (!root.IsNull() && !root.IsMap()) {
        return typeError(root, "document", "the agent configuration (a mapping)");
    }
    if (auto r = decodeConfig(root, cfg); !r) {
        return std::move(r).error();
    }

    cfg.orderedCommands = extractCommandOrder(root);
    // The raw-text scan is used only when the tree gives no names.
    if (cfg.orderedCommands.empty()) {
        cfg.orderedCommands = extractCommandOrderFromText(text);
    }
    if (cfg.orderedCommands.empty()) {
        // With names "b" and "a", the order becomes "a", "b".
        for (const auto& [name, _] : cfg.Commands) {  // std::map: byte-wise ascending
            cfg.orderedCommands.push_back(name);
        }
    }
    // This covers a missing key, a null value and an empty string alike.
    if (cfg.Log.LogLevel.empty()) {
        cfg.Log.LogLevel = "info";
    }
    return cfg;
}

Result<AgentConfig> LoadAgentConfig(const std::string& path) {
    auto text = readFile(path);
    if (!text) {
        // Errors are wrapped with the step that failed, so the OS or YAML message keeps its
        // context.
        return Error::Wrap("error reading agent config file", std::move(text).error());
    }
    auto cfg = ParseAgentConfig(*text);
    if (!cfg) {
        return Error::Wrap("error parsing agent config file", std::move(cfg).error());
    }
    return cfg;
}

}  // namespace vesk::config
