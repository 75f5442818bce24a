/*
 * Builds the version report from compile-time constants: the version text, plus the compiler,
 * target OS and architecture picked by preprocessor checks, with an optional sorted plugin list
 * appended.
 */
#include "internal/utils/version.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vesk::utils {
namespace {

// The report names what this build targets, decided by the compiler, not the host it runs on.
#if defined(__linux__)
constexpr const char* kOS = "linux";
#else
#error "the agent is built for Linux"
#endif

#if defined(__x86_64__)
// Architecture names use the amd64/arm64/386 spelling, not the compiler's macro names.
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#elif defined(__i386__)
constexpr const char* kArch = "386";
#else
#error "unknown target architecture"
#endif

#if defined(__clang__)
constexpr const char* kCompiler = "clang++ " __clang_version__;
#elif defined(__GNUC__)
constexpr const char* kCompiler = "g++ " __VERSION__;
#endif

}  // namespace

std::string GetVersionInfoWithPlugins(std::vector<std::string> plugins) {
    std::string report = fmt::format("Version: {}\nCompiler: {}\nOS: {}\nArchitecture: {}",
                                     kVersion, kCompiler, kOS, kArch);
    if (!plugins.empty()) {
        // Sorting the by-value copy leaves the caller's vector untouched; {"mtr","dig"} gives
        // "Available Plugins: dig, mtr".
        std::sort(plugins.begin(), plugins.end());
        report += fmt::format("\nAvailable Plugins: {}", fmt::join(plugins, ", "));
    }
    return report;
}

}  // namespace vesk::utils
