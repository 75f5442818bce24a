/*
 * Recovers the order in which command names appear in the configuration, which the decoded command
 * map does not keep. extractCommandOrder reads it from the parsed YAML tree.
 * extractCommandOrderFromText gets it by scanning the raw text line by line. Both return names in
 * the order they appear in the document.
 */
#include "internal/config/command_order.hpp"

#include <algorithm>
#include <array>

#include <yaml-cpp/yaml.h>

#include "internal/utils/strings.hpp"

namespace vesk::config {

std::vector<std::string> extractCommandOrder(const YAML::Node& root) {
    std::vector<std::string> names;
    if (!root.IsMap()) {
        return names;
    }
    for (const auto& pair : root) {
        // A "commands" key whose value is not a mapping does not end the search; the loop goes on
        // to later pairs.
        if (!pair.first.IsScalar() || pair.first.Scalar() != "commands" || !pair.second.IsMap()) {
            continue;
        }
        for (const auto& command : pair.second) {
            if (command.first.IsScalar() && !command.first.Scalar().empty()) {
                names.push_back(command.first.Scalar());
            }
        }
        // Only the first matching mapping counts.
        break;
    }
    return names;
}

std::vector<std::string> extractCommandOrderFromText(std::string_view text) {
    // Keys of a command's own fields; anything else indented is taken as a command name.
    static constexpr std::array<std::string_view, 4> kFieldKeys = {
        "template", "description", "ignore_target", "maxmium_queue"};
    std::vector<std::string> names;
    bool inSection = false;
    while (!text.empty()) {
        auto newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        // With no newline left, the last line is the whole rest and the loop ends after it.
        text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);

        std::string_view trimmed = utils::TrimSpace(line);
        // Blank and comment lines are skipped even inside the section, so they never end it.
        if (trimmed.empty() || trimmed.front() == '#') {
            continue;
        }
        // The match is on the trimmed line, so an indented "commands:" also starts the section and
        // is never taken as a name.
        if (trimmed == "commands:") {
            inSection = true;
            continue;
        }
        if (!inSection) {
            continue;
        }
        // trimmed is not empty here, so line has a first byte. The first unindented line ends the
        // section.
        if (line.front() != ' ' && line.front() != '\t') {
            break;
        }
        auto colon = trimmed.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        std::string_view name = utils::TrimSpace(trimmed.substr(0, colon));
        // "  ping:" gives "ping". Field keys of a command are indented too and are filtered by
        // kFieldKeys. A name seen again keeps its first position.
        if (name.empty() ||
            std::find(kFieldKeys.begin(), kFieldKeys.end(), name) != kFieldKeys.end() ||
            std::find(names.begin(), names.end(), name) != names.end()) {
            continue;
        }
        names.emplace_back(name);
    }
    return names;
}

}  // namespace vesk::config
