#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "internal/dns/result_queue.hpp"
#include "internal/utils/error.hpp"

namespace vesk::dns {

// Where an absolute http or https URL points.
struct HttpURL {
    bool tls = false;
    std::string host;        // name or address, IPv6 without brackets
    std::uint16_t port = 0;  // the scheme's default when the URL names none
    std::string target;      // path and query, as sent in the request line
};

// Splits an absolute "http://" or "https://" URL. Error "invalid request URL ...: <why>" for
// other schemes, a missing host, a bad port, or a character that may not stand in a request
// line (controls, blanks and non-ASCII bytes are refused rather than escaped).
Result<HttpURL> ParseHttpURL(std::string_view url);

struct HttpResponse {
    unsigned status = 0;
    // The whole body, read only for status 200; the read's error otherwise.
    Result<std::string> body = std::string();
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One GET on a connection of its own, closed afterwards. Everything, from the host lookup
// through connecting, TLS and writing to reading the body, ends by the deadline. https checks
// the server's certificate against the system's trusted roots and the URL's host name, and
// sends that name in SNI. The returned error (a failed exchange before a response head was
// read) is the transport's own text, e.g. "connect 127.0.0.1:8053: Connection refused".
boost::asio::awaitable<Result<HttpResponse>> HttpGet(HttpURL url, HttpHeaders headers,
                                                     Deadline deadline);

}  // namespace vesk::dns
