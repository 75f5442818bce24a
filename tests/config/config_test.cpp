/*
 * Tests how agent configuration YAML becomes an AgentConfig, through ParseAgentConfig for text and
 * LoadAgentConfig for files. The cases cover full files, defaults, keys that are ignored, type
 * errors and duplicate keys, and how errors are worded and wrapped. The CommandOrder tests check
 * the order in which commands are advertised. They exercise extractCommandOrder, which walks a
 * parsed YAML tree, and extractCommandOrderFromText, which scans raw lines. Those results are then
 * checked against GetAvailableCommands and OrderedCommands, which list only names that have a
 * command entry. advertisedNames reduces the advertised list to plain names so that orderings
 * compare as string vectors.
 */
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "internal/config/command_order.hpp"
#include "internal/config/config.hpp"

namespace vesk::config {
namespace {

// Keeps only the names, in the order GetAvailableCommands returns them, so order tests can compare
// against a literal vector.
std::vector<std::string> advertisedNames(const AgentConfig& cfg) {
    std::vector<std::string> names;
    for (const auto& info : cfg.GetAvailableCommands()) {
        names.push_back(info.Name);
    }
    return names;
}

// The command field is spelled "maxmium_queue" in the YAML, and that spelling is what fills
// MaximumQueue.
TEST(LoadAgentConfig, ReadsEveryKeyOfAFullFile) {
    auto cfg = ParseAgentConfig(R"(
server:
  host: lg.example.net
  port: 8443
  password: s3cret
  tls: true
agent:
  name: fra-1
  group: europe
  details:
    location: Frankfurt
    datacenter: FRA2
    test_ip: 192.0.2.10
    description: Edge host
log:
  log_level: debug
commands:
  ping:
    template: ping -c 4
    description: Ping a host
    maxmium_queue: 3
  mtr:
    use_plugin: mtr
    ignore_target: false
)");
    // ASSERT stops the test here on failure and prints the parse error, because every later line
    // dereferences the result.
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->Server.Host, "lg.example.net");
    EXPECT_EQ(cfg->Server.Port, 8443);
    EXPECT_EQ(cfg->Server.Password, "s3cret");
    EXPECT_TRUE(cfg->Server.TLS);
    EXPECT_EQ(cfg->Agent.Name, "fra-1");
    EXPECT_EQ(cfg->Agent.Group, "europe");
    EXPECT_EQ(cfg->Agent.Details.Location, "Frankfurt");
    EXPECT_EQ(cfg->Agent.Details.Datacenter, "FRA2");
    EXPECT_EQ(cfg->Agent.Details.TestIP, "192.0.2.10");
    EXPECT_EQ(cfg->Agent.Details.Description, "Edge host");
    EXPECT_EQ(cfg->Log.LogLevel, "debug");
    ASSERT_TRUE(cfg->IsCommandAllowed("ping"));
    // Command lookup is case-sensitive, so "Ping" does not match the configured "ping".
    EXPECT_FALSE(cfg->IsCommandAllowed("Ping"));
    auto ping = cfg->GetCommandConfig("ping");
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->Template, "ping -c 4");
    EXPECT_EQ(ping->Description, "Ping a host");
    EXPECT_EQ(ping->MaximumQueue, 3);
    // mtr has no template, only use_plugin, yet it is still a configured command that
    // GetCommandConfig returns.
    EXPECT_EQ(cfg->GetCommandConfig("mtr")->UsePlugin, "mtr");
    // A name that is absent under commands gives an empty result rather than an error.
    EXPECT_FALSE(cfg->GetCommandConfig("traceroute"));
}

// Key matching is case-sensitive, so "Host" leaves Host empty. Unknown keys and whole unknown
// sections, including lists, are skipped without an error.
TEST(LoadAgentConfig, AppliesDefaultsAndIgnoresUnknownOrMiscasedKeys) {
    auto cfg = ParseAgentConfig(R"(
server:
  Host: capitalised.example
  extra: 1
unknown_section:
  - anything: [1, 2]
agent:
  details:
    region: ignored
)");
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->Server.Host, "");
    EXPECT_EQ(cfg->Server.Port, 0);
    EXPECT_FALSE(cfg->Server.TLS);
    // With no log section, LogLevel falls back to "info".
    EXPECT_EQ(cfg->Log.LogLevel, "info");
    EXPECT_TRUE(cfg->Commands.empty());
    EXPECT_TRUE(cfg->GetAvailableCommands().empty());

    // Covers an empty document, a commands key with a null value and an explicitly empty
    // log_level. All three parse, keep the "info" default and advertise nothing, so an empty level
    // counts as unset.
    for (const char* text : {"", "commands:\n", "log:\n  log_level: \"\"\n"}) {
        SCOPED_TRACE(text);
        auto empty = ParseAgentConfig(text);
        ASSERT_TRUE(empty) << empty.error().Message();
        EXPECT_EQ(empty->Log.LogLevel, "info");
        EXPECT_TRUE(empty->GetAvailableCommands().empty());
    }
    // The level is neither validated nor lower-cased: "Verbose" is kept exactly as written.
    EXPECT_EQ(ParseAgentConfig("log:\n  log_level: Verbose\n")->Log.LogLevel, "Verbose");
}

// Each error message must name the dotted path of the offending key, or say "already defined" for
// a repeated key, or mention yaml-cpp for a syntax error.
TEST(LoadAgentConfig, RejectsWrongTypesAndDuplicateKeys) {
    struct Case {
        const char* name;
        const char* text;
        const char* want;  // part of the error
    };
    // Quoted scalars stay strings, so "8080" and "true" are rejected even though the unquoted
    // forms parse. A fractional 80.5 is not accepted as a port either.
    const Case cases[] = {
        {"quoted port", "server:\n  port: \"8080\"\n", "server.port"},
        {"port as text", "server:\n  port: eighty\n", "server.port"},
        {"fractional port", "server:\n  port: 80.5\n", "server.port"},
        {"tls not a boolean", "server:\n  tls: maybe\n", "server.tls"},
        {"quoted boolean", "server:\n  tls: \"true\"\n", "server.tls"},
        {"name as a list", "agent:\n  name: [a, b]\n", "agent.name"},
        {"section as text", "server: localhost\n", "server"},
        {"commands as a list", "commands:\n  - ping\n", "commands"},
        {"command as text", "commands:\n  ping: ping -c 4\n", "commands.ping"},
        {"queue as text", "commands:\n  ping:\n    maxmium_queue: lots\n", "maxmium_queue"},
        {"document as a list", "- a\n- b\n", "document"},
        {"duplicate key", "server:\n  port: 1\n  port: 2\n", "already defined"},
        {"duplicate command", "commands:\n  a: {template: x}\n  a: {template: y}\n",
         "already defined"},
        {"broken yaml", "server:\n  port: [1,\n", "yaml-cpp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cfg = ParseAgentConfig(c.text);
        ASSERT_FALSE(cfg);
        // The check is a substring search, so the message may carry more text around the expected
        // part.
        EXPECT_NE(cfg.error().Message().find(c.want), std::string::npos) << cfg.error().Message();
    }
    // The unquoted 8080 parses as an integer, and the YAML word yes is accepted as a true boolean.
    auto unquoted = ParseAgentConfig("server:\n  port: 8080\n  tls: yes\n");
    ASSERT_TRUE(unquoted) << unquoted.error().Message();
    EXPECT_EQ(unquoted->Server.Port, 8080);
    EXPECT_TRUE(unquoted->Server.TLS);
}

// A read failure is reported with a fixed prefix, followed by the open error for that path, and
// keeps the underlying error as its cause.
TEST(LoadAgentConfig, WrapsReadAndParseErrorsWithTheirCause) {
    auto missing = LoadAgentConfig("/nonexistent/agent.yaml");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message(),
              "error reading agent config file: open /nonexistent/agent.yaml: no such file or "
              "directory");
    ASSERT_NE(missing.error().Cause(), nullptr);

    // mkstemp replaces the XXXXXX in place with a unique suffix and opens the file, so path then
    // names the real file.
    char path[] = "/tmp/vesk-config-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string text = "server:\n  port: \"1\"\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    auto bad = LoadAgentConfig(path);
    // The file is unlinked before any assertion, so it is removed even when an assertion ends the
    // test early.
    unlink(path);
    ASSERT_FALSE(bad);
    // rfind with position 0 can only match at the start, so comparing the result to 0 is a
    // starts-with test.
    EXPECT_EQ(bad.error().Message().rfind("error parsing agent config file: ", 0), 0u)
        << bad.error().Message();
}

// Advertised order follows the file and not the alphabet; the flow case zeta, alpha, mid would
// come out differently if sorted.
TEST(CommandOrder, FollowsTheFileForBlockAndFlowMappings) {
    struct Case {
        const char* name;
        const char* text;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"block", "commands:\n  ping: {template: ping}\n  mtr: {use_plugin: mtr}\n"
                  "  tcping: {use_plugin: tcping}\n",
         {"ping", "mtr", "tcping"}},
        {"flow", "commands: {zeta: {template: z}, alpha: {template: a}, mid: {template: m}}\n",
         {"zeta", "alpha", "mid"}},
        {"empty entries are advertised", "commands:\n  b:\n  a:\n", {"b", "a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The third case shows that commands with null bodies (b:, a:) still parse and are
        // advertised.
        auto cfg = ParseAgentConfig(c.text);
        ASSERT_TRUE(cfg) << cfg.error().Message();
        EXPECT_EQ(advertisedNames(*cfg), c.want);
    }
}

// A plugin command keeps an empty Template. The template is not filled in from the plugin name,
// while its other fields pass through unchanged.
TEST(CommandOrder, PluginCommandIsAdvertisedWithItsTemplateAsWritten) {
    auto cfg = ParseAgentConfig(
        "commands:\n  mtr:\n    use_plugin: mtr\n    ignore_target: true\n    maxmium_queue: 2\n");
    ASSERT_TRUE(cfg);
    auto infos = cfg->GetAvailableCommands();
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].Name, "mtr");
    EXPECT_EQ(infos[0].Template, "");
    EXPECT_EQ(infos[0].UsePlugin, "mtr");
    EXPECT_TRUE(infos[0].IgnoreTarget);
    EXPECT_EQ(infos[0].MaximumQueue, 2);
}

// A sequence document, or commands given as a sequence, yields nothing. Otherwise the keys of the
// commands mapping come back in file order, and other top-level keys are passed over.
TEST(CommandOrder, TreeStepTakesTheFirstCommandsMapping) {
    EXPECT_TRUE(extractCommandOrder(YAML::Load("- commands")).empty());
    EXPECT_TRUE(extractCommandOrder(YAML::Load("commands: [a]\n")).empty());
    EXPECT_EQ(extractCommandOrder(YAML::Load("other: 1\ncommands: {b: 1, a: 2}\n")),
              (std::vector<std::string>{"b", "a"}));
}

// The scan starts at a line that is exactly a "commands:" key, at any indent. It collects keys
// indented deeper than that line until a line at the opener's indent or less appears.
TEST(CommandOrder, RawTextScanFindsIndentedKeysOfTheSection) {
    struct Case {
        const char* name;
        const char* text;
        std::vector<std::string> want;
    };
    // The first case shows that nested keys such as use_plugin can be collected, while the
    // duplicates case shows that a repeated name is listed once and the named field keys are not
    // collected. A trailing comment on the opener prevents the section from opening, and \r and
    // tabs are tolerated.
    const Case cases[] = {
        {"plain section", "server:\n  host: x\ncommands:\n  ping:\n    template: ping\n"
                          "  mtr:\n    use_plugin: mtr\n",
         {"ping", "mtr", "use_plugin"}},
        {"comment on the opening line does not open it", "commands: # note\n  ping:\n", {}},
        {"comments and blank lines keep it open",
         "commands:\n\n# top comment\n  ping:\n  # inner: comment\n  mtr:\n", {"ping", "mtr"}},
        {"top-level key ends the scan",
         "commands:\n  ping:\n    template: p\nlog:\n  log_level: debug\n  late:\n",
         {"ping"}},
        {"CRLF and tabs", "commands:\r\n\tping:\r\n\t\ttemplate: p\r\n", {"ping"}},
        {"duplicates and field keys skipped",
         "commands:\n  a:\n    description: d\n    ignore_target: true\n    maxmium_queue: 1\n"
         "  a:\n",
         {"a"}},
        {"indented opener", "  commands:\n    x:\n", {"x"}},
        {"no section", "server:\n  host: h\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the raw scanner is called here, so these results can contain names that are not
        // configured commands.
        EXPECT_EQ(extractCommandOrderFromText(c.text), c.want);
    }
}

TEST(CommandOrder, AdvertisesOnlyNamesThatHaveAnEntry) {
    // The raw-text scan may collect nested keys; only configured names are advertised.
    AgentConfig cfg = *ParseAgentConfig("commands:\n  b: {template: x}\n  a: {template: y}\n");
    // Even if the scan picked up more keys, only b and a have entries, and they are advertised in
    // file order.
    EXPECT_EQ(advertisedNames(cfg), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(cfg.OrderedCommands().size(), 2u);
}

}  // namespace
}  // namespace vesk::config
