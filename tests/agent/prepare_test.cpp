/*
 * Tests two functions. prepareCommand turns an execute request into the text reported for it and,
 * for template commands, a program with arguments. resolveTargetIfNeeded swaps a domain host in a
 * target for an address. Both take the resolver as a DomainResolver, so FakeResolver answers
 * lookups from a table and records each (domain, selector) pair asked. The prepare helper runs one
 * call on its own io_context against the fixed testConfig.
 */
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "internal/agent/prepare.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_until_done.hpp"

namespace vesk::agent {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::make_address;

// Answers from a table and records what it was asked.
struct FakeResolver {
    // Keyed by domain and the selector passed to the resolver; a missing key is a lookup failure.
    std::map<std::pair<std::string, std::string>, std::vector<address>> answers;
    std::vector<std::pair<std::string, std::string>> asked;

    DomainResolver Function() {
        // The lambda is not itself a coroutine. It passes this and the strings to a static
        // coroutine, whose frame keeps its own copies, so the lambda may be destroyed while the
        // lookup runs. The FakeResolver must outlive every call.
        return [this](std::string domain, std::string version) { return lookup(this, domain, version); };
    }
    static asio::awaitable<Result<std::vector<address>>> lookup(FakeResolver* self,
                                                                std::string domain,
                                                                std::string version) {
        self->asked.emplace_back(domain, version);
        auto it = self->answers.find({domain, version});
        if (it == self->answers.end()) {
            // This message reappears in the resolve warning checked at the end of the file.
            co_return Error("no such host");
        }
        co_return it->second;
    }
};

config::AgentConfig testConfig() {
    // No server section is needed here. nothing has neither template nor plugin, and blank has a
    // template of spaces only. ignore_target commands drop the request's target.
    return *config::ParseAgentConfig(R"(
commands:
  ping: {template: ping -c 4}
  pipe: {template: "ping -c 4 | head -2"}
  uptime: {template: uptime, ignore_target: true}
  mtr: {use_plugin: mtr}
  raw-mtr: {use_plugin: mtr, ignore_target: true}
  routed: {template: "plugin:tcping"}
  blank: {template: "   "}
  nothing: {description: neither}
)");
}

Result<PreparedCommand> prepare(FakeResolver& resolver, ExecuteRequest request) {
    asio::io_context io;
    // Starts as an error, so a call that never completed cannot pass as success.
    Result<PreparedCommand> out = Error("not run");
    auto cfg = testConfig();
    test::RunUntilDone(io, [&]() -> asio::awaitable<void> {
        out = co_await prepareCommand(cfg, request, resolver.Function());
    }());
    return out;
}

TEST(PrepareCommand, BuildsTemplateAndPluginCommands) {
    FakeResolver resolver;
    resolver.answers[{"example.com", "auto"}] = {make_address("192.0.2.7")};
    struct Case {
        ExecuteRequest request;
        std::string text;
        std::string program;  // empty for a plugin command
        std::vector<std::string> args;
    };
    // IPV4 is not a selector the resolver maps, so example.com is asked as auto and becomes
    // 192.0.2.7. A shell template runs as /bin/bash -c with the target single-quoted, its quote
    // written as '\''. ignore_target drops -rf and leaves example.com unresolved. Plugin commands
    // have no process, keep a trailing space for an empty target and accept -x. A plugin: template
    // yields program plugin:tcping with the target as its argument.
    const Case cases[] = {
        {{"ping", "192.0.2.1", ""}, "ping -c 4 192.0.2.1", "ping", {"-c", "4", "192.0.2.1"}},
        {{"ping", "", ""}, "ping -c 4", "ping", {"-c", "4"}},
        {{"ping", "example.com", "IPV4"}, "ping -c 4 192.0.2.7", "ping", {"-c", "4", "192.0.2.7"}},
        {{"pipe", "a'b", ""}, "ping -c 4 | head -2 a'b", "/bin/bash",
         {"-c", "ping -c 4 | head -2 'a'\\''b'"}},
        {{"uptime", "-rf", ""}, "uptime", "uptime", {}},
        {{"mtr", "example.com", ""}, "plugin:mtr 192.0.2.7", "", {}},
        {{"raw-mtr", "example.com", ""}, "plugin:mtr example.com", "", {}},
        {{"mtr", "", ""}, "plugin:mtr ", "", {}},
        {{"mtr", "-x", ""}, "plugin:mtr -x", "", {}},
        {{"routed", "192.0.2.1:80", ""}, "plugin:tcping 192.0.2.1:80", "plugin:tcping",
         {"192.0.2.1:80"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = prepare(resolver, c.request);
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(r->commandText, c.text);
        if (c.program.empty()) {
            EXPECT_FALSE(r->process);
        } else {
            ASSERT_TRUE(r->process);
            EXPECT_EQ(r->process->program, c.program);
            EXPECT_EQ(r->process->args, c.args);
        }
    }
    // ignore_target commands were never resolved.
    for (const auto& [domain, version] : resolver.asked) {
        EXPECT_EQ(domain, "example.com");
    }
}

TEST(PrepareCommand, RefusesWithTheTextTheServerIsSent) {
    FakeResolver resolver;
    struct Case {
        ExecuteRequest request;
        std::string error;
    };
    // Names match case-sensitively. A leading dash in a template command's target is refused, and
    // a blank template is refused whatever the target.
    const Case cases[] = {
        {{"rm", "/", ""}, "command 'rm' is not allowed"},
        {{"Ping", "x", ""}, "command 'Ping' is not allowed"},
        {{"nothing", "x", ""}, "command template not found: nothing"},
        {{"blank", "192.0.2.1", ""}, "empty command"},
        {{"blank", "", ""}, "empty command"},
        {{"ping", "-f", ""}, "invalid target"},
        {{"pipe", "--help", ""}, "invalid target"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto r = prepare(resolver, c.request);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message(), c.error);
    }
}

TEST(PrepareCommand, LogsARefusedNameAsASecurityWarning) {
    test::LogCapture logs;
    FakeResolver resolver;
    auto r = prepare(resolver, {"shutdown", "", ""});
    ASSERT_FALSE(r);
    // Exactly one log line, the warning, for the refused name.
    ASSERT_EQ(logs.Lines().size(), 1u);
    EXPECT_TRUE(logs.Lines()[0].starts_with("[WARN]  "));
    EXPECT_TRUE(logs.Lines()[0].ends_with(
        ": SECURITY: Blocked unauthorized command 'shutdown' from server\n"));
}

TEST(ResolveTargetIfNeeded, ReplacesOnlyDomainHostsAndKeepsThePort) {
    FakeResolver resolver;
    resolver.answers[{"v4.example", "auto"}] = {make_address("192.0.2.7"), make_address("192.0.2.8")};
    resolver.answers[{"v6.example", "ipv6"}] = {make_address("2001:db8::7")};
    resolver.answers[{"mapped.example", "auto"}] = {make_address("::ffff:192.0.2.9")};
    resolver.answers[{"empty.example", "auto"}] = {};
    struct Case {
        std::string target;
        std::string ipVersion;
        std::string want;
    };
    // An empty selector becomes auto, and of several addresses the first is used. An IPv6 answer
    // is bracketed when a port follows and bare otherwise, and an IPv4-mapped answer is written as
    // plain IPv4. An empty or failed lookup keeps the target as given. Literals and text that is
    // not a host are never looked up.
    const Case cases[] = {
        {"v4.example:443", "", "192.0.2.7:443"},
        {"v4.example", "auto", "192.0.2.7"},
        {"v6.example:443", "ipv6", "[2001:db8::7]:443"},
        {"v6.example", "ipv6", "2001:db8::7"},
        {"mapped.example:80", "", "192.0.2.9:80"},
        {"empty.example:80", "", "empty.example:80"},
        {"unknown.example:22", "ipv4", "unknown.example:22"},
        {"192.0.2.1:80", "", "192.0.2.1:80"},
        {"2001:db8::1", "", "2001:db8::1"},
        {"[2001:db8::1]:443", "", "[2001:db8::1]:443"},
        {"not a host", "", "not a host"},
    };
    asio::io_context io;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        std::string got;
        test::RunUntilDone(io, [&]() -> asio::awaitable<void> {
            got = co_await resolveTargetIfNeeded(c.target, c.ipVersion, resolver.Function());
        }());
        EXPECT_EQ(got, c.want);
    }
    EXPECT_EQ(resolver.asked.size(), 7u);  // the literals and the junk were never looked up
}

TEST(ResolveTargetIfNeeded, MapsTheSelectorExactly) {
    FakeResolver resolver;
    asio::io_context io;
    test::LogCapture logs;
    // No answers are set, so each lookup fails and the original target is kept. Only exact
    // lowercase ipv4 and ipv6 pass through; every other selector is asked as auto.
    for (std::string version : {"ipv4", "ipv6", "IPv4", "", "any"}) {
        test::RunUntilDone(io, [&]() -> asio::awaitable<void> {
            co_await resolveTargetIfNeeded("example.com", version, resolver.Function());
        }());
    }
    std::vector<std::string> asked;
    for (const auto& [_, version] : resolver.asked) {
        asked.push_back(version);
    }
    EXPECT_EQ(asked, (std::vector<std::string>{"ipv4", "ipv6", "auto", "auto", "auto"}));
    // The warning names the selector as it was received.
    EXPECT_TRUE(logs.Contains(
        "Failed to resolve domain example.com with IP version IPv4: no such host, using original "
        "target"));
}

}  // namespace
}  // namespace vesk::agent
