// The server's messages as the receive loop reads them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/agent/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view message(reinterpret_cast<const char*>(data), size);
    auto request = vesk::agent::DecodeCommandRequest(message);
    if (request) {
        // Whatever was read must go back out as valid text.
        vesk::agent::CommandResponse echo{.Type = request->Type,
                                          .CommandID = request->CommandID,
                                          .Output = request->Target,
                                          .Error = request->CommandName,
                                          .OutputMode = request->IPVersion};
        (void)vesk::agent::EncodeCommandResponse(echo);
    }
    (void)vesk::agent::DecodeHandshakeAck(message);
    return 0;
}
