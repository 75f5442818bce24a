/*
 * Calls ParseCommandLine directly with a program name and an argument list and checks the options,
 * exit status and diagnostics text it returns. An exitStatus of -1 means the agent should go on
 * running with the parsed options. 0 goes with printed help and 2 with a command-line error. Only
 * -c and -version are defined, and either may take one or two dashes and a value after = or in the
 * next argument.
 */
#include <gtest/gtest.h>

#include "cmd/agent/command_line.hpp"

namespace vesk::cmd {
namespace {

TEST(CommandLine, ParsesSingleDashOptions) {
    struct Case {
        std::vector<std::string> args;
        std::string config;
        bool version;
    };
    const Case cases[] = {
        {{}, "agent.yaml", false},
        {{"-c", "a.yaml"}, "a.yaml", false},
        {{"-c=b.yaml"}, "b.yaml", false},
        {{"--c", "c.yaml"}, "c.yaml", false},
        {{"--c=d.yaml", "-version"}, "d.yaml", true},
        {{"-version=false"}, "agent.yaml", false},
        {{"--version"}, "agent.yaml", true},
        // Parsing stops at the first non-option and after "--".
        {{"-c", "e.yaml", "extra", "-version"}, "e.yaml", false},
        {{"--", "-version"}, "agent.yaml", false},
        {{"-", "-version"}, "agent.yaml", false},
        {{"-c", "-version"}, "-version", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto parsed = ParseCommandLine("vesk-agent", c.args);
        // Diagnostics are streamed on failure so an unexpected error shows its text.
        EXPECT_EQ(parsed.exitStatus, -1) << parsed.diagnostics;
        EXPECT_EQ(parsed.options.configPath, c.config);
        EXPECT_EQ(parsed.options.showVersion, c.version);
    }
}

TEST(CommandLine, ErrorsEndWithStatusTwoAndTheUsage) {
    struct Case {
        std::vector<std::string> args;
        std::string firstLine;
    };
    const Case cases[] = {
        {{"-x"}, "flag provided but not defined: -x"},
        {{"-config", "a"}, "flag provided but not defined: -config"},
        {{"-c"}, "flag needs an argument: -c"},
        {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
        {{"---c"}, "bad flag syntax: ---c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.firstLine);
        auto parsed = ParseCommandLine("vesk-agent", c.args);
        EXPECT_EQ(parsed.exitStatus, 2);
        // Only the first diagnostics line is compared, since the usage text follows it.
        EXPECT_EQ(parsed.diagnostics.substr(0, parsed.diagnostics.find('\n')), c.firstLine);
        EXPECT_NE(parsed.diagnostics.find("Usage of vesk-agent:\n"), std::string::npos);
    }
}

TEST(CommandLine, HelpPrintsUsageWithDefaultsAndSucceeds) {
    // All three spellings of help give exit status 0 and exactly the usage text, with each
    // option's description on its own tab-indented line.
    for (std::string flag : {"-h", "-help", "--help"}) {
        SCOPED_TRACE(flag);
        auto parsed = ParseCommandLine("vesk-agent", std::vector<std::string>{flag});
        EXPECT_EQ(parsed.exitStatus, 0);
        EXPECT_EQ(parsed.diagnostics,
                  "Usage of vesk-agent:\n"
                  "  -c string\n"
                  "    \tPath to agent configuration file (default \"agent.yaml\")\n"
                  "  -version\n"
                  "    \tShow version information\n");
    }
}

}  // namespace
}  // namespace vesk::cmd
