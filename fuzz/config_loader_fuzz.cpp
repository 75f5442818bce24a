// Configuration text as the agent reads it at start.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/agent/protocol.hpp"
#include "internal/config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    auto config = vesk::config::ParseAgentConfig(text);
    if (config) {
        // What a loaded file feeds: the command table lookups and the handshake.
        for (const auto& name : config->OrderedCommands()) {
            (void)config->IsCommandAllowed(name);
            (void)config->GetCommandConfig(name);
        }
        (void)vesk::agent::EncodeHandshake(*config);
    }
    return 0;
}
