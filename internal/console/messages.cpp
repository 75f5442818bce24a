/*
 * Decodes the two messages an agent sends, the handshake and the command output, into the config
 * and agent structs, and encodes the requests the console sends back. Decoding starts in
 * parseObject and then uses small readers that fill a field only when its key is present and not
 * null. Missing fields therefore keep their defaults, while a value of the wrong type stops
 * decoding with an error that names the key. Encoding writes the JSON text directly, passing each
 * string value through AppendJsonString.
 */
#include "internal/console/messages.hpp"

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace vesk::console {
namespace {

namespace json = boost::json;

// Anything that is not a JSON object, such as an array or a number, is refused before any field is
// read.
Result<json::object> parseObject(std::string_view message) {
    boost::system::error_code ec;
    // Invalid UTF-8 is refused here: whatever we accept is later shown in a browser, whose
    // WebSocket drops the whole connection on a text frame that is not UTF-8.
    json::value value = json::parse(message, ec);
    if (ec) {
        return Error::FromCode("invalid JSON", ec);
    }
    if (!value.is_object()) {
        return Error("the message is not a JSON object");
    }
    return std::move(value.get_object());
}

// Reads an optional string member; null and absence leave the field as it is.
Result<void> readString(const json::object& object, std::string_view key, std::string& field) {
    const auto* value = object.if_contains(key);
    if (value == nullptr || value->is_null()) {
        return Ok();
    }
    if (!value->is_string()) {
        return Error(fmt::format("field \"{}\" is not a string", key));
    }
    field = value->get_string();
    return Ok();
}

// Like readString: absence and null keep the default, and only true or false is accepted.
Result<void> readBool(const json::object& object, std::string_view key, bool& field) {
    const auto* value = object.if_contains(key);
    if (value == nullptr || value->is_null()) {
        return Ok();
    }
    if (!value->is_bool()) {
        return Error(fmt::format("field \"{}\" is not a boolean", key));
    }
    field = value->get_bool();
    return Ok();
}

// Accepts whole numbers that fit in int64. 9223372036854775808 parses as uint64 and is refused,
// and a number written with a fraction or exponent, such as 5.0, is not an integer here.
Result<void> readInteger(const json::object& object, std::string_view key, int64_t& field) {
    const auto* value = object.if_contains(key);
    if (value == nullptr || value->is_null()) {
        return Ok();
    }
    if (value->is_int64()) {
        field = value->get_int64();
    } else if (value->is_uint64() && value->get_uint64() <= INT64_MAX) {
        field = static_cast<int64_t>(value->get_uint64());
    } else {
        return Error(fmt::format("field \"{}\" is not an integer", key));
    }
    return Ok();
}

Result<config::CommandInfo> readCommand(const json::value& value) {
    if (!value.is_object()) {
        return Error("a command is not a JSON object");
    }
    const auto& object = value.get_object();
    config::CommandInfo command;
    // Every reader in the braced list runs, left to right, before the loop checks them, so the
    // reported error is the first failure in list order.
    for (auto read : {readString(object, "name", command.Name),
                      readString(object, "template", command.Template),
                      readString(object, "use_plugin", command.UsePlugin),
                      readString(object, "description", command.Description),
                      readBool(object, "ignore_target", command.IgnoreTarget),
                      readInteger(object, "maxmium_queue", command.MaximumQueue)}) {
        if (!read) {
            return std::move(read).error();
        }
    }
    // Only the name is required; every other member of a command may be empty.
    if (command.Name.empty()) {
        return Error("a command has no name");
    }
    return command;
}

}  // namespace

// The type check comes after all three readers, so a missing "type" gives the "expected a
// handshake" error with an empty type.
Result<Handshake> DecodeHandshake(std::string_view message) {
    auto parsed = parseObject(message);
    if (!parsed) {
        return std::move(parsed).error();
    }
    const auto& object = *parsed;
    std::string type;
    Handshake handshake;
    for (auto read :
         {readString(object, "type", type), readString(object, "name", handshake.Agent.Name),
          readString(object, "group", handshake.Agent.Group)}) {
        if (!read) {
            return std::move(read).error();
        }
    }
    if (type != agent::kMessageHandshake) {
        return Error(fmt::format("expected a handshake, got a message of type \"{}\"", type));
    }
    if (const auto* details = object.if_contains("details");
        details != nullptr && !details->is_null()) {
        if (!details->is_object()) {
            return Error("field \"details\" is not an object");
        }
        auto& into = handshake.Agent.Details;
        const auto& from = details->get_object();
        // The details members are read under capitalized keys. Absent or null details leave every
        // detail empty.
        for (auto read : {readString(from, "Location", into.Location),
                          readString(from, "Datacenter", into.Datacenter),
                          readString(from, "TestIP", into.TestIP),
                          readString(from, "Description", into.Description)}) {
            if (!read) {
                // The error is prefixed with "details" so the nesting shows in the message.
                return Error::Wrap("details", std::move(read).error());
            }
        }
    }
    // One bad entry fails the whole handshake. Commands keep their array order, and repeated names
    // are not checked here.
    if (const auto* commands = object.if_contains("commands");
        commands != nullptr && !commands->is_null()) {
        if (!commands->is_array()) {
            return Error("field \"commands\" is not an array");
        }
        for (const auto& entry : commands->get_array()) {
            auto command = readCommand(entry);
            if (!command) {
                return std::move(command).error();
            }
            handshake.Commands.push_back(std::move(command).value());
        }
    }
    return handshake;
}

// Neither the type nor any field is required, so an empty object decodes to a default response.
// HandleAgentOutput then matches its CommandID against the runs.
Result<agent::CommandResponse> DecodeCommandResponse(std::string_view message) {
    auto parsed = parseObject(message);
    if (!parsed) {
        return std::move(parsed).error();
    }
    const auto& object = *parsed;
    agent::CommandResponse response;
    for (auto read : {readString(object, "type", response.Type),
                      readString(object, "command_id", response.CommandID),
                      readString(object, "output", response.Output),
                      readString(object, "error", response.Error),
                      readBool(object, "is_complete", response.IsComplete),
                      readBool(object, "is_error", response.IsError),
                      readString(object, "output_mode", response.OutputMode)}) {
        if (!read) {
            return std::move(read).error();
        }
    }
    return response;
}

// Members are written in a fixed order. A stop request carries only type and command_id; every
// other request also carries command_name, target and ip_version.
std::string EncodeCommandRequest(const agent::CommandRequest& request) {
    std::string out = "{\"type\":";
    agent::AppendJsonString(out, request.Type);
    out += ",\"command_id\":";
    agent::AppendJsonString(out, request.CommandID);
    // A stop names its run and nothing else.
    if (request.Type != agent::kMessageStopCommand) {
        out += ",\"command_name\":";
        agent::AppendJsonString(out, request.CommandName);
        out += ",\"target\":";
        agent::AppendJsonString(out, request.Target);
        out += ",\"ip_version\":";
        agent::AppendJsonString(out, request.IPVersion);
    }
    out += '}';
    return out;
}

// The acknowledgement carries only its type.
std::string EncodeHandshakeAck() {
    std::string out = "{\"type\":";
    agent::AppendJsonString(out, agent::kMessageHandshakeAck);
    out += '}';
    return out;
}

}  // namespace vesk::console
