#include "internal/dns/http_client.hpp"

#include <charconv>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "internal/dns/ip_address.hpp"
#include "internal/dns/system_resolver.hpp"
#include "internal/utils/asio.hpp"

namespace vesk::dns {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// DoH answers are a few hundred bytes; a larger body is a broken or hostile server.
constexpr std::uint64_t kMaxBodyBytes = 1 << 20;

Error urlError(std::string_view url, std::string_view why) {
    return Error(fmt::format("invalid request URL {:?}: {}", url, why));
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return beast::iequals(text.substr(0, prefix.size()), prefix);
}

std::string hostAndPort(const HttpURL& url) {
    bool bracketed = url.host.find(':') != std::string::npos;
    return bracketed ? fmt::format("[{}]:{}", url.host, url.port)
                     : fmt::format("{}:{}", url.host, url.port);
}

std::string hostHeader(const HttpURL& url) {
    if (url.port == (url.tls ? 443 : 80)) {
        bool bracketed = url.host.find(':') != std::string::npos;
        return bracketed ? fmt::format("[{}]", url.host) : url.host;
    }
    return hostAndPort(url);
}

asio::ssl::context& tlsContext() {
    // One context for the process: it holds only the trust settings, and loading the system's
    // trust store for every query would cost more than the query.
    static asio::ssl::context context = [] {
        asio::ssl::context built(asio::ssl::context::tls_client);
        boost::system::error_code ec;
        // Without a trust store every handshake fails verification, which is the safe way
        // for this to go wrong; so the error needs no handling of its own here.
        built.set_default_verify_paths(ec);
        built.set_verify_mode(asio::ssl::verify_peer);
        return built;
    }();
    return context;
}

// The request and response on an open stream, plain or TLS. The deadline set on the
// underlying tcp_stream bounds every step.
template <class Stream>
asio::awaitable<Result<HttpResponse>> exchange(Stream& stream, const HttpURL& url,
                                               const HttpHeaders& headers) {
    http::request<http::empty_body> request(http::verb::get, url.target, 11);
    request.set(http::field::host, hostHeader(url));
    for (const auto& [name, value] : headers) {
        request.set(name, value);
    }
    auto [writeEc, written] = co_await http::async_write(stream, request, kAsTuple);
    if (writeEc) {
        co_return Error::FromCode("write request", writeEc);
    }

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxBodyBytes);
    auto [headEc, headBytes] = co_await http::async_read_header(stream, buffer, parser, kAsTuple);
    if (headEc) {
        co_return Error::FromCode("read response", headEc);
    }
    HttpResponse response;
    response.status = parser.get().result_int();
    if (response.status != 200) {
        co_return response;
    }
    auto [bodyEc, bodyBytes] = co_await http::async_read(stream, buffer, parser, kAsTuple);
    if (bodyEc) {
        response.body = Error::FromCode("read response body", bodyEc);
    } else {
        response.body = std::move(parser.get().body());
    }
    co_return response;
}

}  // namespace

Result<HttpURL> ParseHttpURL(std::string_view url) {
    for (unsigned char c : url) {
        if (c <= 0x20 || c >= 0x7f) {
            return urlError(url, "control character, blank or non-ASCII byte");
        }
    }
    HttpURL parsed;
    std::string_view rest;
    if (startsWithNoCase(url, "https://")) {
        parsed.tls = true;
        parsed.port = 443;
        rest = url.substr(8);
    } else if (startsWithNoCase(url, "http://")) {
        parsed.port = 80;
        rest = url.substr(7);
    } else {
        return urlError(url, "scheme is not http or https");
    }

    auto authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    std::string_view target =
        authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    if (authority.find('@') != std::string_view::npos) {
        return urlError(url, "user information is not supported");
    }

    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return urlError(url, "missing ']' in host");
        }
        host = authority.substr(1, close - 1);
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return urlError(url, "unexpected text after host");
            }
            port = after.substr(1);
        }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) {
        return urlError(url, "missing host");
    }
    if (!port.empty()) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
            return urlError(url, "invalid port");
        }
        parsed.port = static_cast<std::uint16_t>(value);
    }
    parsed.host = std::string(host);

    // The fragment stays with the client; the request line carries path and query only.
    target = target.substr(0, target.find('#'));
    if (target.empty() || target.front() == '?') {
        parsed.target = "/" + std::string(target);
    } else {
        parsed.target = std::string(target);
    }
    return parsed;
}

asio::awaitable<Result<HttpResponse>> HttpGet(HttpURL url, HttpHeaders headers, Deadline deadline) {
    auto executor = co_await asio::this_coro::executor;
    auto literal = ParseIPAddress(url.host);
    AddressList addresses;
    if (literal) {
        addresses.push_back(*literal);
    } else {
        auto found = co_await SystemResolve(url.host, deadline);
        if (!found) {
            co_return std::move(found).error();
        }
        addresses = std::move(found).value();
    }
    std::vector<asio::ip::tcp::endpoint> endpoints;
    for (const auto& address : addresses) {
        endpoints.emplace_back(address, url.port);
    }

    // tcp_stream closes the socket when the deadline passes, so whichever step is running
    // then fails with a timeout and nothing outlives the exchange.
    beast::tcp_stream tcp(executor);
    tcp.expires_at(deadline);
    auto [connectEc, endpoint] = co_await tcp.async_connect(endpoints, kAsTuple);
    if (connectEc) {
        co_return Error::FromCode(fmt::format("connect {}", hostAndPort(url)), connectEc);
    }
    if (!url.tls) {
        co_return co_await exchange(tcp, url, headers);
    }

    beast::ssl_stream<beast::tcp_stream> tls(std::move(tcp), tlsContext());
    beast::get_lowest_layer(tls).expires_at(deadline);
    // SNI takes host names only; an address in the URL is checked against the certificate's
    // IP entries by the verification below all the same.
    if (!literal && SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str()) != 1) {
        co_return Error(fmt::format("TLS handshake with {}: cannot set server name", url.host));
    }
    tls.set_verify_callback(asio::ssl::host_name_verification(url.host));
    auto [handshakeEc] = co_await tls.async_handshake(asio::ssl::stream_base::client, kAsTuple);
    if (handshakeEc) {
        co_return Error::FromCode(fmt::format("TLS handshake with {}", hostAndPort(url)),
                                  handshakeEc);
    }
    co_return co_await exchange(tls, url, headers);
}

}  // namespace vesk::dns
