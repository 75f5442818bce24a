#pragma once

#include <string_view>

// The pieces ValidateInput is made of, in a header of their own so tests reach them.
namespace vesk::validator {

struct HostPort {
    std::string_view host;
    std::string_view port;
    bool operator==(const HostPort&) const = default;
};

// Splits "host", "host:port", "[host]" or "[host]:port"; a bare IPv6 address is all host.
// Both parts are empty when the text has no such shape. The parts point into input.
HostPort extractHostPort(std::string_view input);

// True when host is a domain name: dot-separated labels of ASCII letters, digits and inner
// hyphens (1 to 63 characters each), ending in a label of at least two letters.
bool isValidDomain(std::string_view host);

}  // namespace vesk::validator
