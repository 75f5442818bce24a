#include "internal/validator/validator.hpp"

#include <re2/re2.h>
#include <boost/asio/this_coro.hpp>

#include "internal/dns/dns.hpp"
#include "internal/dns/ip_address.hpp"
#include "internal/utils/asio.hpp"
#include "internal/utils/strings.hpp"
#include "internal/validator/host_port.hpp"

namespace vesk::validator {

namespace {

// Measured on the text as received, before trimming, so padding cannot smuggle in a long
// target.
constexpr std::size_t kMaxInputBytes = 256;


bool allDigits(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

const RE2& domainPattern() {
    // Latin-1 makes RE2 read bytes, not UTF-8 characters: every non-ASCII byte simply fails
    // to match, and invalid UTF-8 needs no special case.
    static const RE2 pattern = [] {
        RE2::Options latin1;
        latin1.set_encoding(RE2::Options::EncodingLatin1);
        latin1.set_log_errors(false);
        return RE2(R"(^([a-zA-Z0-9]([a-zA-Z0-9\-]{0,61}[a-zA-Z0-9])?\.)+[a-zA-Z]{2,}$)", latin1);
    }();
    return pattern;
}

}  // namespace

HostPort extractHostPort(std::string_view input) {
    if (input.starts_with('[')) {
        auto close = input.find(']');
        if (close == std::string_view::npos) {
            return {};
        }
        auto host = input.substr(1, close - 1);
        if (close + 1 == input.size()) {
            return {host, {}};
        }
        if (input[close + 1] == ':') {
            return {host, input.substr(close + 2)};
        }
        return {};
    }
    auto colon = input.rfind(':');
    if (colon == std::string_view::npos) {
        return {input, {}};
    }
    // A bare IPv6 address is all host; splitting it at its last colon would mangle it.
    if (dns::ParseIPAddress(input)) {
        return {input, {}};
    }
    auto host = input.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
        return {};
    }
    return {host, input.substr(colon + 1)};
}

bool isValidDomain(std::string_view host) {
    const RE2& pattern = domainPattern();
    if (!pattern.ok()) {
        return false;
    }
    return RE2::FullMatch(re2::StringPiece(host.data(), host.size()), pattern);
}

InputType ValidateInput(std::string_view target) {
    if (target.size() > kMaxInputBytes) {
        return InputType::InvalidInput;
    }
    auto text = utils::TrimSpace(target);
    if (text.empty()) {
        return InputType::InvalidInput;
    }
    auto [host, port] = extractHostPort(text);
    if (host.empty()) {
        return InputType::InvalidInput;
    }
    // Only the shape of the port matters here; 0 and 99999 pass.
    if (!port.empty() && !allDigits(port)) {
        return InputType::InvalidInput;
    }
    if (dns::ParseIPAddress(host)) {
        return InputType::IPAddress;
    }
    if (isValidDomain(host)) {
        return InputType::Domain;
    }
    return InputType::InvalidInput;
}

asio::awaitable<Result<std::vector<asio::ip::address>>> ResolveDomainWithVersion(
    std::string domain, std::string version) {
    auto& resolver = dns::GetResolver(co_await asio::this_coro::executor);
    co_return co_await resolveDomainWithVersion(resolver, std::move(domain), std::move(version),
                                                kResolveDomainTimeout);
}

asio::awaitable<Result<std::vector<asio::ip::address>>> resolveDomainWithVersion(
    dns::DNSResolver& resolver, std::string domain, std::string version,
    std::chrono::steady_clock::duration timeout) {
    // A fresh deadline of its own: the caller's budget plays no part.
    co_return co_await resolver.ResolveWithVersion(std::chrono::steady_clock::now() + timeout,
                                                   std::move(domain), std::move(version));
}

}  // namespace vesk::validator
