#include "internal/console/access.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cctype>

namespace vesk::console {
namespace {

using Digest = std::array<unsigned char, 32>;

// Uses OpenSSL's one-shot EVP_Digest; the 32-byte array is the size of a SHA-256 digest.
Digest sha256(std::string_view text) {
    Digest digest{};
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
    return digest;
}

// Folds ASCII case one byte at a time; texts of different lengths are unequal at once. The cast to
// unsigned char keeps tolower defined for bytes above 127.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool PasswordMatches(std::string_view given, std::string_view expected) {
    // Comparing digests hides the length as well as the position of the first difference.
    Digest a = sha256(given);
    Digest b = sha256(expected);
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Text that is not an IP address is kept as given, with both flags false, so only that exact name
// (ignoring case) passes. For example, "::1" is stored as "[::1]" with loopback set.
PageAccess::PageAccess(std::string listenAddress, unsigned short portNumber)
    : port(std::to_string(portNumber)) {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(listenAddress, ec);
    if (!ec) {
        loopback = address.is_loopback();
        wildcard = address.is_unspecified();
        listenHost = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    } else {
        listenHost = std::move(listenAddress);
    }
}

bool PageAccess::Allows(std::string_view host, std::string_view origin) const {
    // An absent Host header is refused before the Origin is looked at.
    if (host.empty() || !hostAllowed(host)) {
        return false;
    }
    // Host names are case-insensitive; browsers send the origin in lower case.
    std::string expected = "http://";
    expected += host;
    return equalsIgnoringCase(origin, expected);
}

bool PageAccess::hostAllowed(std::string_view host) const {
    if (wildcard) {
        return true;
    }
    // "name" or "name:port"; an IPv6 name is bracketed, so the port follows "]".
    std::string_view name = host;
    // For example, "[::1]:8080" has its last colon after the bracket, so the port is "8080".
    // "[::1]" has its last colon inside the brackets, so it has no port and passes only when the
    // console listens on 80.
    auto colon = host.rfind(':');
    auto bracket = host.rfind(']');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        if (host.substr(colon + 1) != port) {
            return false;
        }
        name = host.substr(0, colon);
    } else if (port != "80") {
        // Browsers leave out only the default port.
        return false;
    }
    if (equalsIgnoringCase(name, listenHost)) {
        return true;
    }
    // The loopback aliases are accepted only when the listen address itself is loopback.
    return loopback &&
           (name == "127.0.0.1" || equalsIgnoringCase(name, "localhost") || name == "[::1]");
}

}  // namespace vesk::console
