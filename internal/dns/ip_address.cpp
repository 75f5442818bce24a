#include "internal/dns/ip_address.hpp"

#include <string>

namespace vesk::dns {

std::optional<boost::asio::ip::address> ParseIPAddress(std::string_view text) {
    // Asio hands the text to inet_pton as a C string, so an embedded NUL would cut it short
    // and let trailing junk through; and its IPv6 parser would accept a zone suffix.
    if (text.find('\0') != std::string_view::npos || text.find('%') != std::string_view::npos) {
        return std::nullopt;
    }
    std::string copy(text);
    boost::system::error_code ec;
    // glibc's inet_pton(AF_INET) takes exactly four parts and refuses leading zeros, which
    // is the form we accept; its AF_INET6 parser checks a dotted tail the same way.
    auto v4 = boost::asio::ip::make_address_v4(copy, ec);
    if (!ec) {
        return boost::asio::ip::address(v4);
    }
    auto v6 = boost::asio::ip::make_address_v6(copy, ec);
    if (!ec) {
        return boost::asio::ip::address(v6);
    }
    return std::nullopt;
}

bool IsIPv4(const boost::asio::ip::address& address) {
    return address.is_v4() || address.to_v6().is_v4_mapped();
}

boost::asio::ip::address Unmapped(const boost::asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

}  // namespace vesk::dns
