#pragma once

#include <string>
#include <string_view>

#include "internal/config/config.hpp"
#include "internal/utils/error.hpp"

// The JSON messages exchanged with the server. Pure text in, text out: no networking here, so
// tests and other front ends can use it alone.
namespace vesk::agent {

inline constexpr std::string_view kMessageHandshake = "handshake";
inline constexpr std::string_view kMessageHandshakeAck = "handshake_ack";
inline constexpr std::string_view kMessageExecuteCommand = "execute_command";
inline constexpr std::string_view kMessageStopCommand = "stop_command";
inline constexpr std::string_view kMessageCommandOutput = "command_output";

inline constexpr std::string_view kOutputModeReplace = "replace";
inline constexpr std::string_view kOutputModeAppend = "append";

// A request from the server. Fields the message leaves out (or sets to null) stay empty.
struct CommandRequest {
    std::string Type;
    std::string CommandName;
    std::string Target;
    std::string CommandID;
    std::string IPVersion;
};

// The agent's "command_output" message.
struct CommandResponse {
    std::string Type;
    std::string CommandID;
    std::string Output;
    std::string Error;  // written only when not empty
    bool IsComplete = false;
    bool IsError = false;
    std::string OutputMode;  // written only when not empty
};

// The handshake message text (with its trailing line feed): top-level keys in ascending
// order, the configured commands in file order, "commands" an array even when empty.
std::string EncodeHandshake(const config::AgentConfig& config);

// The message text of a response, keys in field order, with its trailing line feed.
std::string EncodeCommandResponse(const CommandResponse& response);

// Reads the first JSON value of a message as a request. Keys match a field exactly or, failing
// that, in other letter case; unknown keys are ignored. Errors: malformed or empty JSON, a
// value that is not an object, a known field that holds neither a string nor null.
Result<CommandRequest> DecodeCommandRequest(std::string_view message);

// Reads the first JSON value of a message as a generic object; error when it is not one.
// True when its "type" is the string "handshake_ack".
Result<bool> DecodeHandshakeAck(std::string_view message);

// Appends the text as a JSON string literal: "<", ">", "&", U+2028 and U+2029 as \u escapes,
// each byte that does not start a valid UTF-8 sequence as \ufffd.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace vesk::agent
