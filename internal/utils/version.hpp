#pragma once

#include <string>
#include <vector>

namespace vesk::utils {

// The agent's version text.
inline constexpr const char* kVersion = VESK_VERSION;

// The version report: version, toolchain, OS and architecture of this build, and, when the
// list is not empty, "Available Plugins: " with the names sorted byte-wise. Lines are joined
// by "\n" with none after the last. The caller's list is left as it is.
std::string GetVersionInfoWithPlugins(std::vector<std::string> plugins);

}  // namespace vesk::utils
