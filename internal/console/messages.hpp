#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/protocol.hpp"
#include "internal/config/config.hpp"
#include "internal/utils/error.hpp"

// The server's half of the agent protocol: reading what agents send and writing what they
// are asked. The message types and names are the agent's own (internal/agent/protocol.hpp).
namespace vesk::console {

// An agent's "handshake": who it is and what it may be asked to run.
struct Handshake {
    config::AgentInfo Agent;
    std::vector<config::CommandInfo> Commands;
};

// Reads a handshake. Missing keys and nulls stay empty; errors: malformed JSON, no object,
// a "type" other than "handshake", a known key holding a value of another JSON type.
Result<Handshake> DecodeHandshake(std::string_view message);

// Reads a "command_output" message (any "type" is accepted; the caller dispatches on it).
// Missing keys and nulls stay empty or false; errors as for DecodeHandshake.
Result<agent::CommandResponse> DecodeCommandResponse(std::string_view message);

// An "execute_command" or "stop_command" request as the agent reads it.
std::string EncodeCommandRequest(const agent::CommandRequest& request);

// {"type":"handshake_ack"}.
std::string EncodeHandshakeAck();

}  // namespace vesk::console
