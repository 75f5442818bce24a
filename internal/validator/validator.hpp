#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "internal/utils/error.hpp"

namespace vesk::dns {
class DNSResolver;
}

namespace vesk::validator {

// What a command target is. Callers act on the value.
enum class InputType { InvalidInput = 0, IPAddress = 1, Domain = 2 };

// Classifies a target: an IP address or a domain name, optionally with a port ("host:port",
// "[host]:port"), or InvalidInput. Never fails, logs nothing.
InputType ValidateInput(std::string_view target);

// A resolution's whole budget in ResolveDomainWithVersion.
inline constexpr auto kResolveDomainTimeout = std::chrono::seconds(10);

// The addresses of domain for the selector ("ipv4", "ipv6", "auto") from the process-wide
// resolver, within 10 seconds of the call. The resolver's error is returned unchanged. The
// first call builds the resolver on the calling task's executor (see dns::GetResolver).
boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>> ResolveDomainWithVersion(
    std::string domain, std::string version);

// ResolveDomainWithVersion with a resolver and budget of the caller's choosing; for tests.
boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>> resolveDomainWithVersion(
    dns::DNSResolver& resolver, std::string domain, std::string version,
    std::chrono::steady_clock::duration timeout);

}  // namespace vesk::validator
