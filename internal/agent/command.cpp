#include "internal/agent/command.hpp"

#include <array>
#include <cstdint>
#include <span>

#include "internal/dns/ip_address.hpp"

namespace vesk::agent {
namespace {

constexpr std::array<std::string_view, 6> kShellOperators = {"|", "&&", "||", ">", "<", ";"};

bool containsAny(std::string_view text, std::span<const std::string_view> needles) {
    for (auto needle : needles) {
        if (text.find(needle) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

// The length of the UTF-8 white-space character at the start of text, or 0. White space is
// the ASCII set plus Unicode's space separators, NEL and NBSP, as users of other tools expect
// a template to be split.
size_t spaceLength(std::string_view text) {
    auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    switch (byte(0)) {
        case ' ':
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
            return 1;
        default:
            break;
    }
    if (text.size() >= 2 && byte(0) == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) {
        return 2;  // U+0085, U+00A0
    }
    if (text.size() < 3) {
        return 0;
    }
    uint32_t cp = 0;
    if ((byte(0) & 0xF0) == 0xE0 && (byte(1) & 0xC0) == 0x80 && (byte(2) & 0xC0) == 0x80) {
        cp = ((byte(0) & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
    }
    bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
                 cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
    return space ? 3 : 0;
}

std::vector<std::string> splitFields(std::string_view text) {
    std::vector<std::string> fields;
    std::string current;
    bool inField = false;
    size_t i = 0;
    while (i < text.size()) {
        if (size_t n = spaceLength(text.substr(i)); n > 0) {
            if (inField) {
                fields.push_back(std::move(current));
                current.clear();
                inField = false;
            }
            i += n;
            continue;
        }
        current += text[i++];
        inField = true;
    }
    if (inField) {
        fields.push_back(std::move(current));
    }
    return fields;
}

}  // namespace

bool needsShell(std::string_view commandTemplate) {
    return containsAny(commandTemplate, kShellOperators);
}

bool isComplexCommand(std::string_view commandText) {
    return containsAny(commandText, std::span(kShellOperators).first(3));
}

std::string shellQuote(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

std::optional<utils::SpawnOptions> createCommand(std::string_view commandTemplate,
                                                 std::optional<std::string_view> target) {
    utils::SpawnOptions spawn{.ownProcessGroup = true, .captureOutput = true};
    if (needsShell(commandTemplate)) {
        std::string script(commandTemplate);
        if (target) {
            script += ' ';
            script += shellQuote(*target);
        }
        spawn.program = "/bin/bash";
        spawn.args = {"-c", std::move(script)};
        return spawn;
    }
    auto words = splitFields(commandTemplate);
    if (words.empty()) {
        return std::nullopt;
    }
    spawn.program = std::move(words.front());
    spawn.args.assign(std::make_move_iterator(words.begin() + 1),
                      std::make_move_iterator(words.end()));
    if (target) {
        spawn.args.emplace_back(*target);
    }
    return spawn;
}

HostPort splitTargetPort(std::string_view target) {
    auto colon = target.find(':');
    if (colon == std::string_view::npos || target.find(':', colon + 1) != std::string_view::npos) {
        return {std::string(target), std::nullopt};
    }
    return {std::string(target.substr(0, colon)), std::string(target.substr(colon + 1))};
}

std::string formatResolvedTarget(const boost::asio::ip::address& address,
                                 const std::optional<std::string>& port) {
    auto plain = dns::Unmapped(address);
    std::string text = plain.to_string();
    bool v4 = plain.is_v4();
    if (!port) {
        return text;
    }
    return v4 ? text + ":" + *port : "[" + text + "]:" + *port;
}

}  // namespace vesk::agent
