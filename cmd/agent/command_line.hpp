#pragma once

#include <span>
#include <string>

namespace vesk::cmd {

struct Options {
    std::string configPath = "agent.yaml";
    bool showVersion = false;
};

struct CommandLine {
    Options options;
    // -1: go on and run; otherwise end the process with this status (0 for -h, 2 for errors).
    int exitStatus = -1;
    // What to print on standard error before ending: error line and usage, or usage alone.
    std::string diagnostics;
};

// Parses single-dash options ("-c path", "-c=path", "--c path", "-version"); parsing stops at
// the first argument that is not an option or after "--".
CommandLine ParseCommandLine(std::string_view program, std::span<const std::string> args);

}  // namespace vesk::cmd
