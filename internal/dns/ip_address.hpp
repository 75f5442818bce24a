#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace vesk::dns {

using AddressList = std::vector<boost::asio::ip::address>;

// The address written in one of the standard text forms: IPv4 as four dotted decimal parts
// from 0 to 255 without leading zeros, IPv6 in colon form (compressed, with or without a
// dotted IPv4 tail). A zone ("%eth0") is refused. nullopt for anything else.
std::optional<boost::asio::ip::address> ParseIPAddress(std::string_view text);

// True for an IPv4 address and for an IPv4 address mapped into IPv6 (::ffff:a.b.c.d).
bool IsIPv4(const boost::asio::ip::address& address);

// The IPv4 address that an IPv4-mapped IPv6 address stands for; any other address as it is.
boost::asio::ip::address Unmapped(const boost::asio::ip::address& address);

}  // namespace vesk::dns
