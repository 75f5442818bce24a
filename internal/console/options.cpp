/*
 * Turns the console's command-line arguments into Options plus a decision on whether to exit, and
 * later turns those options into the agent password. ParseCommandLine checks each option as it
 * reads it and checks the rules that span options only at the end. LoadPassword must run
 * afterwards, since only it reads the password file.
 */
#include "internal/console/options.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <fstream>
#include <optional>

namespace vesk::console {
namespace {

// The defaults shown in the text come from the constants, so changing a default also updates the
// help.
std::string usage(std::string_view program) {
    return fmt::format(
        "Usage: {} [options]\n"
        "  --listen address       address to listen on (default {})\n"
        "  --port n               TCP port for the page and the agents (default {})\n"
        "  --password text        password agents must send (default \"{}\", loopback only)\n"
        "  --password-file path   read the password from the file's first line instead\n"
        "  --log-level level      debug, info, warn or error (default info)\n"
        "  -h, --help             show this text\n",
        program, kDefaultListenAddress, kDefaultPort, kDefaultPassword);
}

}  // namespace

CommandLine ParseCommandLine(std::string_view program, std::span<const std::string> args) {
    CommandLine result;
    // Every parse error ends the same way: status 2, then the error line, then the usage text.
    auto fail = [&](std::string message) {
        result.exitStatus = 2;
        result.diagnostics = message + "\n" + usage(program);
        return result;
    };
    bool passwordGiven = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') {
            return fail(fmt::format("unexpected argument: {}", arg));
        }
        // One or two dashes both work, so "-port 80" and "--port 80" name the same option.
        std::string_view name = arg.substr(arg.starts_with("--") ? 2 : 1);
        // Help is matched before any "=value" is split off, so "--help=x" is reported as an
        // unknown option.
        if (name == "h" || name == "help") {
            result.exitStatus = 0;
            result.diagnostics = usage(program);
            return result;
        }
        std::optional<std::string_view> value;
        if (auto eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        if (name != "listen" && name != "port" && name != "password" && name != "password-file" &&
            name != "log-level") {
            return fail(fmt::format("unknown option: {}", arg));
        }
        // Without "=", the next argument is taken as the value even when it starts with a dash:
        // "--password --port" sets the password to "--port".
        if (!value) {
            if (i + 1 >= args.size()) {
                return fail(fmt::format("option needs a value: --{}", name));
            }
            value = args[++i];
        }
        auto& options = result.options;
        if (name == "listen") {
            boost::system::error_code ec;
            boost::asio::ip::make_address(*value, ec);
            if (ec) {
                return fail(fmt::format("--listen needs an IP address, not \"{}\"", *value));
            }
            options.listenAddress = std::string(*value);
        } else if (name == "port") {
            unsigned port = 0;
            auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), port);
            // The whole text must be digits, so "80x", "-1" and "70000" all fail, while port 0 is
            // accepted.
            if (ec != std::errc() || end != value->data() + value->size() || port > 65535) {
                return fail(
                    fmt::format("--port needs a number from 0 to 65535, not \"{}\"", *value));
            }
            options.port = static_cast<std::uint16_t>(port);
        } else if (name == "password") {
            options.password = std::string(*value);
            passwordGiven = true;
        } else if (name == "password-file") {
            options.passwordFile = std::string(*value);
        } else {
            options.logLevel = std::string(*value);
        }
    }
    auto& options = result.options;
    if (passwordGiven && !options.passwordFile.empty()) {
        return fail("give --password or --password-file, not both");
    }
    if (!passwordGiven && options.passwordFile.empty() &&
        !boost::asio::ip::make_address(options.listenAddress).is_loopback()) {
        return fail(fmt::format("listening on {} needs --password or --password-file",
                                options.listenAddress));
    }
    return result;
}

Result<std::string> LoadPassword(const Options& options) {
    std::string password = options.password;
    if (!options.passwordFile.empty()) {
        std::ifstream file(options.passwordFile);
        if (!file) {
            return Error(fmt::format("failed to read password file {}", options.passwordFile));
        }
        // Only the first line is read, and an empty first line ends in the empty-password error.
        std::getline(file, password);
        // Drops the carriage return left by a CRLF line end.
        if (password.ends_with('\r')) {
            password.pop_back();
        }
    }
    if (password.empty()) {
        return Error("the password is empty");
    }
    return password;
}

}  // namespace vesk::console
