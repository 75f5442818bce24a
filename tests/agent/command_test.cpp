/*
 * Tests how templates become commands without running anything. createCommand either splits a
 * template on white space and runs its first word directly, with the target added as one extra
 * argument, or sends the whole script to /bin/bash -c with the target single-quoted when the
 * template holds shell operators. isComplexCommand and needsShell classify template text, and
 * splitTargetPort and formatResolvedTarget take host:port targets apart and rebuild them.
 */
#include <gtest/gtest.h>

#include "internal/agent/command.hpp"

namespace vesk::agent {
namespace {

// Each case lists the program and the exact argument vector, so any change in splitting or target
// handling shows up as an argument difference. Every direct command is also expected to ask for
// its own process group.
TEST(CreateCommand, RunsTemplatesWithoutOperatorsDirectly) {
    struct Case {
        std::string_view name;
        std::string_view tmpl;
        std::optional<std::string_view> target;
        std::string program;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"target appended", "ping -c 4", "192.0.2.1", "ping", {"-c", "4", "192.0.2.1"}},
        {"no target", "uptime", std::nullopt, "uptime", {}},
        {"hostile target stays one argument", "echo", "a; b | c && $(id) 'q' \"d\"", "echo",
         {"a; b | c && $(id) 'q' \"d\""}},
        {"quotes are ordinary", "echo \"two words\"", std::nullopt, "echo",
         {"\"two", "words\""}},
        {"unicode white space splits", "echo\xC2\xA0" "a\xE2\x80\x83" "b\tc\r\nd", std::nullopt,
         "echo", {"a", "b", "c", "d"}},
        {"runs of blanks", "  echo   a  ", "", "echo", {"a", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cmd = createCommand(c.tmpl, c.target);
        ASSERT_TRUE(cmd);
        EXPECT_EQ(cmd->program, c.program);
        EXPECT_EQ(cmd->args, c.args);
        EXPECT_TRUE(cmd->ownProcessGroup);
    }
    // A template made only of blanks, or an empty one, yields no command even when a target is
    // given, so the target never becomes the program.
    EXPECT_FALSE(createCommand("   \t ", "192.0.2.1"));
    EXPECT_FALSE(createCommand("", std::nullopt));
}

TEST(CreateCommand, RunsTemplatesWithOperatorsThroughBashWithTheTargetQuoted) {
    struct Case {
        std::string_view tmpl;
        std::optional<std::string_view> target;
        std::string script;
    };
    // Quoting example: it's becomes 'it'\''s', which closes the quote, adds an escaped quote and
    // reopens. With no target, the script is the template unchanged.
    const Case cases[] = {
        {"ping -c 4 | head -2", "192.0.2.1", "ping -c 4 | head -2 '192.0.2.1'"},
        {"a && b", "it's", "a && b 'it'\\''s'"},
        {"a > /dev/null", "$(reboot); `id`", "a > /dev/null '$(reboot); `id`'"},
        {"true;", std::nullopt, "true;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tmpl);
        auto cmd = createCommand(c.tmpl, c.target);
        ASSERT_TRUE(cmd);
        EXPECT_EQ(cmd->program, "/bin/bash");
        EXPECT_EQ(cmd->args, (std::vector<std::string>{"-c", c.script}));
    }
    // Operators in the target never switch a direct template to the shell.
    EXPECT_EQ(createCommand("echo", "a | b")->program, "echo");
}

// isComplexCommand accepts pipes, && and || but not redirections or semicolons. needsShell is
// broader, because a single redirection already sends a template to bash.
TEST(CommandText, TellsComplexCommands) {
    EXPECT_TRUE(isComplexCommand("ping x | grep y"));
    EXPECT_TRUE(isComplexCommand("a && b"));
    EXPECT_TRUE(isComplexCommand("a || b"));
    EXPECT_FALSE(isComplexCommand("a > b; c < d"));
    EXPECT_TRUE(needsShell("a > b"));
    EXPECT_FALSE(needsShell("ping -c 4"));
}

// A target is split only when it holds exactly one colon. A bare IPv6 address keeps its whole text
// as host, a bracketed one gets no port, and host: gives an empty port rather than none.
TEST(ResolvedTarget, SplitsOnlyAtASingleColonAndFormatsByFamily) {
    using boost::asio::ip::make_address;
    EXPECT_EQ(splitTargetPort("example.com:443").host, "example.com");
    EXPECT_EQ(splitTargetPort("example.com:443").port, "443");
    EXPECT_EQ(splitTargetPort("example.com").port, std::nullopt);
    EXPECT_EQ(splitTargetPort("2001:db8::1").host, "2001:db8::1");
    EXPECT_EQ(splitTargetPort("[2001:db8::1]:443").port, std::nullopt);
    EXPECT_EQ(splitTargetPort("host:").port, "");

    // IPv4-mapped IPv6 addresses print in dotted IPv4 form, and real IPv6 addresses get brackets
    // only when a port follows.
    EXPECT_EQ(formatResolvedTarget(make_address("192.0.2.7"), "443"), "192.0.2.7:443");
    EXPECT_EQ(formatResolvedTarget(make_address("192.0.2.7"), std::nullopt), "192.0.2.7");
    EXPECT_EQ(formatResolvedTarget(make_address("::ffff:192.0.2.7"), "80"), "192.0.2.7:80");
    EXPECT_EQ(formatResolvedTarget(make_address("::ffff:192.0.2.7"), std::nullopt), "192.0.2.7");
    EXPECT_EQ(formatResolvedTarget(make_address("2001:db8::7"), "443"), "[2001:db8::7]:443");
    EXPECT_EQ(formatResolvedTarget(make_address("2001:db8::7"), std::nullopt), "2001:db8::7");
}

}  // namespace
}  // namespace vesk::agent
