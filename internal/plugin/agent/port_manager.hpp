#pragma once

#include <optional>
#include <vector>

namespace vesk::plugin::agent {

inline constexpr int kIperfBasePort = 15201;
inline constexpr int kIperfPortCount = 100;

// Hands out the iperf3 server ports basePort .. basePort + count - 1, lowest free first. Used
// from the agent's one thread only.
class PortManager {
public:
    explicit PortManager(int basePort = kIperfBasePort, int count = kIperfPortCount);

    // Marks the lowest free port as in use and returns it; nothing when every port is in use,
    // so that two runs never share a port.
    std::optional<int> AllocatePort();
    // Frees a port handed out by AllocatePort; other values are ignored.
    void ReleasePort(int port);

private:
    int basePort;
    std::vector<bool> usedPorts;  // index: port - basePort
};

}  // namespace vesk::plugin::agent
