/*
 * Checks the console's side of the agent wire protocol by round-tripping messages through the
 * agent's own encoders and decoders. Handshakes built by agent::EncodeHandshake from a parsed YAML
 * config must decode into the same fields, command responses from agent::EncodeCommandResponse
 * must come back unchanged, and requests from EncodeCommandRequest must be read back by
 * agent::DecodeCommandRequest. Refusal tables feed malformed or mistyped JSON and expect the
 * decoder's result to test false, with error().Message() printed whenever a success check fails.
 */
#include "internal/console/messages.hpp"

#include <gtest/gtest.h>

namespace vesk::console {
namespace {

TEST(DecodeHandshake, ReadsWhatTheAgentSends) {
    // The config goes through the agent's parser first, so the handshake under test is the one a
    // running agent would send; the description holds markup and an ampersand to show such text
    // comes back unchanged after JSON encoding.
    auto cfg = config::ParseAgentConfig(R"(
agent:
  name: edge-1
  group: eu
  details: {location: Frankfurt, datacenter: FRA1, test_ip: 192.0.2.10, description: "<b> & co"}
commands:
  ping: {template: ping -c 4, description: Ping a host, maxmium_queue: 2}
  speed: {use_plugin: speedtest, ignore_target: true}
)");
    ASSERT_TRUE(cfg) << cfg.error().Message();
    auto handshake = DecodeHandshake(agent::EncodeHandshake(*cfg));
    ASSERT_TRUE(handshake) << handshake.error().Message();
    EXPECT_EQ(handshake->Agent.Name, "edge-1");
    EXPECT_EQ(handshake->Agent.Group, "eu");
    EXPECT_EQ(handshake->Agent.Details.Location, "Frankfurt");
    EXPECT_EQ(handshake->Agent.Details.Datacenter, "FRA1");
    EXPECT_EQ(handshake->Agent.Details.TestIP, "192.0.2.10");
    EXPECT_EQ(handshake->Agent.Details.Description, "<b> & co");
    // Commands keep the order they have in the config, so index 0 is ping and index 1 is speed.
    ASSERT_EQ(handshake->Commands.size(), 2u);
    const auto& ping = handshake->Commands[0];
    EXPECT_EQ(ping.Name, "ping");
    EXPECT_EQ(ping.Template, "ping -c 4");
    EXPECT_EQ(ping.Description, "Ping a host");
    EXPECT_EQ(ping.MaximumQueue, 2);
    // ping's config sets no ignore_target, so it decodes as false, while speed sets it to true.
    EXPECT_FALSE(ping.IgnoreTarget);
    const auto& speed = handshake->Commands[1];
    EXPECT_EQ(speed.UsePlugin, "speedtest");
    EXPECT_TRUE(speed.IgnoreTarget);
}

TEST(DecodeHandshake, RefusesWhatIsNoHandshake) {
    // Each case fails for its own reason: empty or non-JSON text, a JSON array, a wrong or missing
    // "type", or a field holding the wrong JSON type, such as a number for a name, an array for
    // details, an object for commands, a command without a name, a string for a bool, or a
    // fraction for the queue size.
    const std::string_view cases[] = {
        "",
        "not json",
        "[]",
        R"({"type":"handshake_ack"})",
        R"({"name":"a"})",
        R"({"type":"handshake","name":5})",
        R"({"type":"handshake","details":[]})",
        R"({"type":"handshake","details":{"Location":1}})",
        R"({"type":"handshake","commands":{}})",
        R"({"type":"handshake","commands":[{"description":"no name"}]})",
        R"({"type":"handshake","commands":[{"name":"a","ignore_target":"yes"}]})",
        R"({"type":"handshake","commands":[{"name":"a","maxmium_queue":1.5}]})",
        "{\"type\":\"handshake\",\"name\":\"\xff\"}",
    };
    for (auto message : cases) {
        SCOPED_TRACE(message);
        // The decoder's result converts to false on any refusal; SCOPED_TRACE prints the message
        // under test if one is wrongly accepted.
        EXPECT_FALSE(DecodeHandshake(message));
    }
}

TEST(DecodeHandshake, LeavesMissingAndNullFieldsEmpty) {
    // A JSON null decodes like an absent key, so a message holding just the type still decodes,
    // leaving every string empty and the command list empty.
    auto handshake = DecodeHandshake(R"({"type":"handshake","group":null,"details":null})");
    ASSERT_TRUE(handshake) << handshake.error().Message();
    EXPECT_EQ(handshake->Agent.Name, "");
    EXPECT_EQ(handshake->Agent.Group, "");
    EXPECT_TRUE(handshake->Commands.empty());
}

TEST(DecodeCommandResponse, ReadsEveryKindTheAgentSends) {
    // The cases cover a partial replace, a finished error carrying exit status text, an empty
    // completing append, and output and error both holding markup plus non-ASCII bytes, so every
    // flag and output mode is round-tripped.
    const agent::CommandResponse cases[] = {
        {"command_output", "id-1", "a\nb\n", "", false, false, "replace"},
        {"command_output", "id-1", "all\nexit status 1", "", false, true, "replace"},
        {"command_output", "id-1", "", "", true, false, "append"},
        {"command_output", "id-2", "<refused> & \xe2\x80\xa8", "<refused> & \xe2\x80\xa8", true,
         true, "append"},
    };
    for (const auto& want : cases) {
        auto text = agent::EncodeCommandResponse(want);
        SCOPED_TRACE(text);
        auto got = DecodeCommandResponse(text);
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(got->Type, want.Type);
        EXPECT_EQ(got->CommandID, want.CommandID);
        EXPECT_EQ(got->Output, want.Output);
        EXPECT_EQ(got->Error, want.Error);
        EXPECT_EQ(got->IsComplete, want.IsComplete);
        EXPECT_EQ(got->IsError, want.IsError);
        EXPECT_EQ(got->OutputMode, want.OutputMode);
    }
}

TEST(DecodeCommandResponse, RefusesFieldsOfTheWrongType) {
    // An unterminated object, a bare JSON string and fields of the wrong JSON type (array output,
    // string is_complete, numeric command_id) must all be refused.
    const std::string_view cases[] = {
        "{",
        "\"text\"",
        R"({"type":"command_output","output":["a"]})",
        R"({"type":"command_output","is_complete":"true"})",
        R"({"type":"command_output","command_id":7})",
    };
    for (auto message : cases) {
        SCOPED_TRACE(message);
        EXPECT_FALSE(DecodeCommandResponse(message));
    }
}

TEST(EncodeCommandRequest, IsReadBackByTheAgent) {
    // The quoted target with markup checks the console encoder's escaping; the stop request leaves
    // name, target and IP version empty.
    const agent::CommandRequest cases[] = {
        {"execute_command", "ping", "example.com", "abc-1", "ipv6"},
        {"execute_command", "tcping", "\"quoted\" <&>", "abc-2", "auto"},
        {"stop_command", "", "", "abc-1", ""},
    };
    for (const auto& want : cases) {
        auto text = EncodeCommandRequest(want);
        SCOPED_TRACE(text);
        auto got = agent::DecodeCommandRequest(text);
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(got->Type, want.Type);
        EXPECT_EQ(got->CommandName, want.CommandName);
        EXPECT_EQ(got->Target, want.Target);
        EXPECT_EQ(got->CommandID, want.CommandID);
        EXPECT_EQ(got->IPVersion, want.IPVersion);
    }
    // The encoder leaves empty fields out, so a stop request carries only type and command_id, in
    // that order.
    EXPECT_EQ(EncodeCommandRequest({.Type = "stop_command", .CommandID = "x"}),
              R"({"type":"stop_command","command_id":"x"})");
    // The decoded ack must be present and also true, so the console's ack is both well formed and
    // positive.
    auto ack = agent::DecodeHandshakeAck(EncodeHandshakeAck());
    ASSERT_TRUE(ack);
    EXPECT_TRUE(*ack);
}

}  // namespace
}  // namespace vesk::console
