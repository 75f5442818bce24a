#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/utils/error.hpp"

namespace vesk::console {

inline constexpr std::string_view kDefaultListenAddress = "127.0.0.1";
inline constexpr std::uint16_t kDefaultPort = 8080;
// The password of examples/agent.yaml. Anyone can read it here, so it is accepted only while
// the console listens on loopback.
inline constexpr std::string_view kDefaultPassword = "vesk-local";

struct Options {
    std::string listenAddress{kDefaultListenAddress};
    std::uint16_t port = kDefaultPort;
    std::string password{kDefaultPassword};
    std::string passwordFile;  // read by LoadPassword when set
    std::string logLevel = "info";
};

struct CommandLine {
    Options options;
    // -1: go on and run; otherwise end the process with this status (0 for -h, 2 for errors).
    int exitStatus = -1;
    // What to print on standard error before ending: error line and usage, or usage alone.
    std::string diagnostics;
};

// Parses "--name value" and "--name=value" (one dash works too). Errors: unknown options,
// missing or bad values, extra arguments, --password with --password-file, an address that
// is not an IP address, and a non-loopback address with the default password.
CommandLine ParseCommandLine(std::string_view program, std::span<const std::string> args);

// The password: the options' own, or the first line of the password file (a trailing line
// feed is not part of it). Errors: unreadable file, empty password.
Result<std::string> LoadPassword(const Options& options);

}  // namespace vesk::console
