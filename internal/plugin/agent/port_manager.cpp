/*
 * Tracks a fixed range of ports with one flag each, index i standing for basePort + i; the scan
 * starts at index zero, so freed low ports are handed out again first.
 */
#include "internal/plugin/agent/port_manager.hpp"

namespace vesk::plugin::agent {

PortManager::PortManager(int basePort, int count)
    : basePort(basePort), usedPorts(static_cast<size_t>(count), false) {}

std::optional<int> PortManager::AllocatePort() {
    for (size_t i = 0; i < usedPorts.size(); ++i) {
        if (!usedPorts[i]) {
            usedPorts[i] = true;
            // With basePort 15201, index 3 yields 15204.
            return basePort + static_cast<int>(i);
        }
    }
    return std::nullopt;
}

void PortManager::ReleasePort(int port) {
    if (port >= basePort && port - basePort < static_cast<int>(usedPorts.size())) {
        usedPorts[static_cast<size_t>(port - basePort)] = false;
    }
}

}  // namespace vesk::plugin::agent
