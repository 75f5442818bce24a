/*
 * Checks the JSON text the agent sends and reads. Handshakes are encoded from a parsed YAML
 * configuration, and command responses from plain structs, and both are compared byte for byte,
 * trailing newline included. AppendJsonString is tested on single strings and on each position of
 * a longer text. DecodeCommandRequest and DecodeHandshakeAck are tested on messages they must read
 * and on messages they must refuse. Every table case runs under SCOPED_TRACE, so a failure names
 * the case that broke.
 */
#include "internal/agent/protocol.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace vesk::agent {
namespace {

// Turns YAML into a configuration for the tests. On a parse error it records a non-fatal failure
// with the parser's message and returns a default-built configuration, so the test goes on and
// then fails at its own comparison.
config::AgentConfig parseConfig(const std::string& yaml) {
    auto parsed = config::ParseAgentConfig(yaml);
    if (!parsed) {
        ADD_FAILURE() << parsed.error().Message();
        return {};
    }
    return std::move(parsed).value();
}

// In the expected text, zping comes before mtr as in the YAML, so commands keep file order rather
// than name order. The top-level keys commands, details, group, name and type are alphabetical.
// Server settings and the password do not appear at all.
TEST(EncodeHandshake, WritesCommandsInFileOrderAndSortedTopLevelKeys) {
    auto cfg = parseConfig(R"(
server: {host: example.com, port: 8080, password: secret}
agent:
  name: edge-1
  group: eu
  details: {location: Frankfurt, datacenter: FRA1, test_ip: 192.0.2.10, description: "<main> & co"}
commands:
  zping:
    template: ping -c 4
    description: Ping
  mtr:
    use_plugin: mtr
    ignore_target: true
    maxmium_queue: 3
)");
    EXPECT_EQ(EncodeHandshake(cfg),
              R"({"commands":[)"
              R"({"name":"zping","template":"ping -c 4","use_plugin":"","description":"Ping",)"
              R"("ignore_target":false,"maxmium_queue":0},)"
              R"({"name":"mtr","template":"","use_plugin":"mtr","description":"",)"
              R"("ignore_target":true,"maxmium_queue":3}],)"
              R"("details":{"Location":"Frankfurt","Datacenter":"FRA1","TestIP":"192.0.2.10",)"
              R"("Description":"\u003cmain\u003e \u0026 co"},)"
              R"("group":"eu","name":"edge-1","type":"handshake"})"
              "\n");
}

// With no commands the array is written as [] and not left out. A missing group or details entry
// is written as an empty string.
TEST(EncodeHandshake, WritesAnEmptyArrayWithoutCommands) {
    auto cfg = parseConfig("server: {host: h, port: 1}\nagent: {name: a}\n");
    EXPECT_EQ(EncodeHandshake(cfg),
              R"({"commands":[],"details":{"Location":"","Datacenter":"","TestIP":"",)"
              R"("Description":""},"group":"","name":"a","type":"handshake"})"
              "\n");
}

// The CommandResponse fields are, in order, type, command ID, output, error, is_complete, is_error
// and output mode. Output is always written, even when empty. Error and output_mode are left out
// when empty.
TEST(EncodeCommandResponse, WritesKeysInOrderAndLeavesOutEmptyOptionalOnes) {
    struct Case {
        const char* name;
        CommandResponse response;
        std::string want;
    };
    const Case cases[] = {
        {"completion",
         {"command_output", "id-1", "", "", true, false, "append"},
         R"({"type":"command_output","command_id":"id-1","output":"","is_complete":true,)"
         R"("is_error":false,"output_mode":"append"})"
         "\n"},
        {"failure",
         {"command_output", "id-2", "boom", "boom", true, true, "append"},
         R"({"type":"command_output","command_id":"id-2","output":"boom","error":"boom",)"
         R"("is_complete":true,"is_error":true,"output_mode":"append"})"
         "\n"},
        {"no mode",
         {"command_output", "id-3", "a\nb", "", false, false, ""},
         R"({"type":"command_output","command_id":"id-3","output":"a\nb","is_complete":false,)"
         R"("is_error":false})"
         "\n"},
    };
    // Each case is named in the trace, because the three expected strings differ only in a few
    // keys.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EncodeCommandResponse(c.response), c.want);
    }
}

TEST(AppendJsonString, EscapesLikeTheServerExpects) {
    struct Case {
        std::string input;
        std::string want;
    };
    const Case cases[] = {
        {"plain text", R"("plain text")"},
        {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
        {"tab\tcr\rlf\nbs\\", R"("tab\tcr\rlf\nbs\\")"},
        {std::string("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f)"
                                             "\x7f\""},
        {"\b\f", R"("\b\f")"},
        {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
        {"caf\u00e9 \u65e5\u672c \U0001F600", "\"caf\u00e9 \u65e5\u672c \U0001F600\""},
        // Stray continuation byte, truncated sequence, overlong form, encoded surrogate: one
        // replacement per byte that does not start a valid sequence.
        {"a\x80z", R"("a\ufffdz")"},
        {"\xE2\x82", R"("\ufffd\ufffd")"},
        {"\xC0\xAF", R"("\ufffd\ufffd")"},
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
    };
    // The expected string is the trace label, since inputs holding control bytes would not print
    // readably.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        std::string out;
        AppendJsonString(out, c.input);
        EXPECT_EQ(out, c.want);
        // Whatever we write, a JSON reader reads back.
        EXPECT_NO_THROW(boost::json::parse(out));
    }
}

// Plain bytes are copied eight at a time; a byte that needs care must be caught wherever it
// falls in such a word, and next to the bytes that border the plain range.
TEST(AppendJsonString, EscapesAtEveryPositionOfALongText) {
    // Each piece is one character, or one byte sequence, together with the exact text it must turn
    // into inside the quotes.
    struct Case {
        std::string piece;
        std::string want;
    };
    const Case cases[] = {
        {"\"", R"(\")"},
        {"\\", R"(\\)"},
        {"<", R"(\u003c)"},
        {">", R"(\u003e)"},
        {"&", R"(\u0026)"},
        {"\n", R"(\n)"},
        {"\x01", R"(\u0001)"},
        {"\x1f", R"(\u001f)"},
        {" ", " "},
        {"\x7f", "\x7f"},
        {"~", "~"},
        {"!", "!"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\x80", R"(\ufffd)"},
        {"\xFF", R"(\ufffd)"},
        {"\xE2\x80\xA8", R"(\u2028)"},
    };
    for (const auto& c : cases) {
        // Offsets 0 to 17 put the piece at every byte position of an 8-byte word at least twice.
        // The 9 trailing z bytes make sure at least one full plain word follows it.
        for (size_t offset = 0; offset < 18; ++offset) {
            SCOPED_TRACE(c.want + " at " + std::to_string(offset));
            std::string before(offset, 'a');
            std::string after(9, 'z');
            std::string out;
            // Both the leading a bytes and the trailing z bytes must come through unchanged around
            // the escaped piece.
            AppendJsonString(out, before + c.piece + after);
            EXPECT_EQ(out, "\"" + before + c.want + after + "\"");
        }
    }
}

// The expected CommandRequest fields are, in order, Type, CommandName, Target, CommandID and
// IPVersion. Key names are matched without regard to case: "COMMAND_ID" and "Ip_Version" fill the
// same fields as their lower-case forms.
TEST(DecodeCommandRequest, ReadsKnownKeysExactlyOrInOtherCase) {
    struct Case {
        const char* message;
        CommandRequest want;
    };
    // A stop_command request carries only an ID and an IP version, so the name and target fields
    // stay empty.
    const Case cases[] = {
        {R"({"type":"execute_command","command_name":"ping","target":"192.0.2.1",)"
         R"("command_id":"c1","ip_version":"ipv6"})",
         {"execute_command", "ping", "192.0.2.1", "c1", "ipv6"}},
        {R"({"Type":"stop_command","COMMAND_ID":"c2","Ip_Version":"ipv4"})",
         {"stop_command", "", "", "c2", "ipv4"}},
        // Missing keys and nulls leave fields empty; unknown keys of any type are ignored.
        {R"({"type":"execute_command","target":null,"extra":{"deep":[1,2,{"x":true}]},"n":7})",
         {"execute_command", "", "", "", ""}},
        // Of two keys for one field, the later wins.
        {R"({"type":"a","Type":"b"})", {"b", "", "", "", ""}},
        // Only the first JSON value counts.
        {R"({"type":"ping"} trailing {"type":"other")", {"ping", "", "", "", ""}},
        // The Kelvin sign and the long s fold onto k and s.
        {"{\"ip_ver\xC5\xBFion\":\"ipv4\"}", {"", "", "", "", "ipv4"}},
        {"null", {}},
        // Invalid UTF-8 in a value becomes U+FFFD.
        {"{\"command_id\":\"a\xFF\"}", {"", "", "", "a\xEF\xBF\xBD", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto got = DecodeCommandRequest(c.message);
        // ASSERT rather than EXPECT, because the field checks below would dereference an empty
        // result.
        ASSERT_TRUE(got.has_value()) << got.error().Message();
        EXPECT_EQ(got->Type, c.want.Type);
        EXPECT_EQ(got->CommandName, c.want.CommandName);
        EXPECT_EQ(got->Target, c.want.Target);
        EXPECT_EQ(got->CommandID, c.want.CommandID);
        EXPECT_EQ(got->IPVersion, c.want.IPVersion);
    }
}

// Unknown keys may hold any type, but a known key must hold a string or null. The number 42, true
// and an array all make the whole message unreadable, as do an unclosed object, a top-level array
// or string, and empty or all-whitespace input.
TEST(DecodeCommandRequest, RefusesUnreadableMessages) {
    const char* cases[] = {
        R"({"type":"execute_command","target":42})",
        R"({"type":true})",
        R"({"Command_Id":["x"]})",
        R"({"type":"execute_command")",
        R"([{"type":"execute_command"}])",
        R"("execute_command")",
        "",
        "  \n",
    };
    for (const char* message : cases) {
        SCOPED_TRACE(message);
        EXPECT_FALSE(DecodeCommandRequest(message).has_value());
    }
}

// The result has two levels: no value means the message was not a readable JSON object, and the
// bool says whether it was the acknowledgment. Unlike request decoding, the key must be exactly
// "type" and its value exactly "handshake_ack". Extra keys are ignored.
TEST(DecodeHandshakeAck, AcceptsOnlyTheExactType) {
    struct Case {
        const char* message;
        bool readable;
        bool ack;
    };
    const Case cases[] = {
        {R"({"type":"handshake_ack"})", true, true},
        {R"({"type":"handshake_ack","server":"v2","agents":[1]})", true, true},
        {R"({"type":"handshake_ack "})", true, false},
        {R"({"Type":"handshake_ack"})", true, false},
        {R"({"type":1})", true, false},
        {R"({})", true, false},
        {R"(["handshake_ack"])", false, false},
        {"null", false, false},
        {"{", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto got = DecodeHandshakeAck(c.message);
        // ASSERT stops before dereferencing a value that is not present.
        ASSERT_EQ(got.has_value(), c.readable);
        if (c.readable) {
            EXPECT_EQ(*got, c.ack);
        }
    }
}

}  // namespace
}  // namespace vesk::agent
