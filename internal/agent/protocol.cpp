#include "internal/agent/protocol.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <cstring>

namespace vesk::agent {
namespace {

// Length of the valid UTF-8 sequence at the start of the text, 0 when its first byte does not
// start one (stray continuation bytes, overlong forms, surrogates, truncated sequences).
size_t validSequenceLength(std::string_view text) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : low;
        high = lead == 0xED ? 0x9F : high;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : low;
        high = lead == 0xF4 ? 0x8F : high;
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

// The text with every byte that does not start a valid UTF-8 sequence replaced by U+FFFD.
std::string toValidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        size_t length = validSequenceLength(text);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            length = 1;
        } else {
            out.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
    return out;
}

void appendBool(std::string& out, bool value) {
    out += value ? "true" : "false";
}

void appendKey(std::string& out, std::string_view key) {
    AppendJsonString(out, key);
    out += ':';
}

// Case-insensitive comparison of a message key with a field name in lower-case ASCII. Besides
// ASCII letters, three letters fold onto ASCII ones under Unicode simple case folding:
// dotless i, long s and the Kelvin sign.
bool equalFold(std::string_view key, std::string_view name) {
    struct Fold {
        std::string_view bytes;
        char letter;
    };
    static constexpr std::array<Fold, 3> kFolds{{
        {"\xC4\xB1", 'i'},
        {"\xC5\xBF", 's'},
        {"\xE2\x84\xAA", 'k'},
    }};
    size_t at = 0;
    for (char want : name) {
        if (at >= key.size()) {
            return false;
        }
        char c = key[at];
        if (static_cast<unsigned char>(c) < 0x80) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
            if (c != want) {
                return false;
            }
            ++at;
            continue;
        }
        bool folded = false;
        for (const auto& fold : kFolds) {
            if (fold.letter == want && key.substr(at).starts_with(fold.bytes)) {
                at += fold.bytes.size();
                folded = true;
                break;
            }
        }
        if (!folded) {
            return false;
        }
    }
    return at == key.size();
}

std::string_view kindName(const boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::null:
            return "null";
        case boost::json::kind::bool_:
            return "boolean";
        case boost::json::kind::int64:
        case boost::json::kind::uint64:
        case boost::json::kind::double_:
            return "number";
        case boost::json::kind::string:
            return "string";
        case boost::json::kind::array:
            return "array";
        case boost::json::kind::object:
            return "object";
    }
    return "value";
}

// The first JSON value of the message; whatever follows it is ignored.
Result<boost::json::value> parseFirstValue(std::string_view message) {
    boost::json::parse_options options;
    // Deeply nested values under keys we ignore are still valid messages.
    options.max_depth = 10000;
    // Invalid UTF-8 is repaired field by field rather than refused.
    options.allow_invalid_utf8 = true;
    boost::json::parser parser({}, options);
    boost::system::error_code ec;
    parser.write_some(message.data(), message.size(), ec);
    if (ec) {
        if (message.find_first_not_of(" \t\r\n") == std::string_view::npos) {
            return Error("empty message");
        }
        return Error::FromCode("invalid JSON", ec);
    }
    return parser.release();
}

// ASCII bytes that go into a JSON string as they are: printable, and neither a quote, a
// backslash nor one of the characters we escape for HTML.
constexpr std::array<bool, 128> kPlainAscii = [] {
    std::array<bool, 128> plain{};
    for (int c = 0x20; c < 0x80; ++c) {
        plain[static_cast<size_t>(c)] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    }
    return plain;
}();

// True when one of the eight bytes needs more than a copy: a control byte, a byte of a
// multi-byte sequence, or one of the characters kPlainAscii leaves out.
bool needsCare(uint64_t word) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHighBits = 0x8080808080808080ULL;
    // Some byte of v is zero; some byte of the word is below 0x20 (exact for ASCII words).
    auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHighBits; };
    auto hasByte = [&](unsigned char b) { return hasZero(word ^ (kOnes * b)); };
    uint64_t control = (word - kOnes * 0x20) & ~word & kHighBits;
    return ((word & kHighBits) | control | hasByte('"') | hasByte('\\') | hasByte('<') |
            hasByte('>') | hasByte('&')) != 0;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    // Bytes that need no escape are copied in runs; snapshots are mostly such bytes.
    size_t run = 0;
    size_t at = 0;
    auto flush = [&] { out.append(text.data() + run, at - run); };
    while (at < text.size()) {
        uint64_t word;
        while (at + sizeof word <= text.size()) {
            std::memcpy(&word, text.data() + at, sizeof word);
            if (needsCare(word)) {
                break;
            }
            at += sizeof word;
        }
        if (at == text.size()) {
            break;
        }
        auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x80) {
            if (kPlainAscii[c]) {
                ++at;
                continue;
            }
            flush();
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    // Other control bytes, and "<", ">" and "&" so that a message can be
                    // embedded in HTML by whoever displays it.
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
            }
            run = ++at;
            continue;
        }
        std::string_view rest = text.substr(at);
        size_t length = validSequenceLength(rest);
        if (length == 0) {
            flush();
            out += "\\ufffd";
            run = ++at;
        } else if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) {
            // Line and paragraph separators end a JavaScript string literal.
            flush();
            out += rest[2] == '\xA8' ? "\\u2028" : "\\u2029";
            run = at += length;
        } else {
            at += length;
        }
    }
    flush();
    out += '"';
}

std::string EncodeHandshake(const config::AgentConfig& config) {
    std::string out;
    out.reserve(256);
    out += '{';
    appendKey(out, "commands");
    out += '[';
    bool first = true;
    for (const auto& command : config.GetAvailableCommands()) {
        if (!first) {
            out += ',';
        }
        first = false;
        out += '{';
        appendKey(out, "name");
        AppendJsonString(out, command.Name);
        out += ',';
        appendKey(out, "template");
        AppendJsonString(out, command.Template);
        out += ',';
        appendKey(out, "use_plugin");
        AppendJsonString(out, command.UsePlugin);
        out += ',';
        appendKey(out, "description");
        AppendJsonString(out, command.Description);
        out += ',';
        appendKey(out, "ignore_target");
        appendBool(out, command.IgnoreTarget);
        out += ',';
        // The server's protocol spells this key so.
        appendKey(out, "maxmium_queue");
        out += std::to_string(command.MaximumQueue);
        out += '}';
    }
    out += "],";
    const auto& details = config.Agent.Details;
    appendKey(out, "details");
    out += '{';
    appendKey(out, "Location");
    AppendJsonString(out, details.Location);
    out += ',';
    appendKey(out, "Datacenter");
    AppendJsonString(out, details.Datacenter);
    out += ',';
    appendKey(out, "TestIP");
    AppendJsonString(out, details.TestIP);
    out += ',';
    appendKey(out, "Description");
    AppendJsonString(out, details.Description);
    out += "},";
    appendKey(out, "group");
    AppendJsonString(out, config.Agent.Group);
    out += ',';
    appendKey(out, "name");
    AppendJsonString(out, config.Agent.Name);
    out += ',';
    appendKey(out, "type");
    AppendJsonString(out, kMessageHandshake);
    out += "}\n";
    return out;
}

std::string EncodeCommandResponse(const CommandResponse& response) {
    std::string out;
    out.reserve(96 + response.Output.size() + response.Error.size());
    out += '{';
    appendKey(out, "type");
    AppendJsonString(out, response.Type);
    out += ',';
    appendKey(out, "command_id");
    AppendJsonString(out, response.CommandID);
    out += ',';
    appendKey(out, "output");
    AppendJsonString(out, response.Output);
    out += ',';
    if (!response.Error.empty()) {
        appendKey(out, "error");
        AppendJsonString(out, response.Error);
        out += ',';
    }
    appendKey(out, "is_complete");
    appendBool(out, response.IsComplete);
    out += ',';
    appendKey(out, "is_error");
    appendBool(out, response.IsError);
    if (!response.OutputMode.empty()) {
        out += ',';
        appendKey(out, "output_mode");
        AppendJsonString(out, response.OutputMode);
    }
    out += "}\n";
    return out;
}

Result<CommandRequest> DecodeCommandRequest(std::string_view message) {
    auto parsed = parseFirstValue(message);
    if (!parsed) {
        return std::move(parsed).error();
    }
    CommandRequest request;
    if (parsed->is_null()) {
        return request;
    }
    if (!parsed->is_object()) {
        return Error(fmt::format("cannot read a JSON {} as a request", kindName(*parsed)));
    }
    struct Field {
        std::string_view key;
        std::string CommandRequest::*member;
    };
    static constexpr std::array<Field, 5> kFields{{
        {"type", &CommandRequest::Type},
        {"command_name", &CommandRequest::CommandName},
        {"target", &CommandRequest::Target},
        {"command_id", &CommandRequest::CommandID},
        {"ip_version", &CommandRequest::IPVersion},
    }};
    // Members are applied in message order, so of two keys for one field the later wins.
    for (const auto& member : parsed->get_object()) {
        std::string_view key = member.key();
        const Field* field = nullptr;
        for (const auto& candidate : kFields) {
            if (candidate.key == key) {
                field = &candidate;
                break;
            }
        }
        if (field == nullptr) {
            for (const auto& candidate : kFields) {
                if (equalFold(key, candidate.key)) {
                    field = &candidate;
                    break;
                }
            }
        }
        if (field == nullptr || member.value().is_null()) {
            continue;
        }
        if (!member.value().is_string()) {
            return Error(fmt::format("field \"{}\" holds a JSON {}, not a string", field->key,
                                     kindName(member.value())));
        }
        request.*(field->member) = toValidUtf8(member.value().get_string());
    }
    return request;
}

Result<bool> DecodeHandshakeAck(std::string_view message) {
    auto parsed = parseFirstValue(message);
    if (!parsed) {
        return std::move(parsed).error();
    }
    if (!parsed->is_object()) {
        return Error(fmt::format("cannot read a JSON {} as an object", kindName(*parsed)));
    }
    const auto* type = parsed->get_object().if_contains("type");
    return type != nullptr && type->is_string() && type->get_string() == kMessageHandshakeAck;
}

}  // namespace vesk::agent
