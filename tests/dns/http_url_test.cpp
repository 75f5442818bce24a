/*
 * Checks ParseHttpURL, which splits a URL into a TLS flag, host, port and request target for an
 * HTTP request line. The scheme matches whatever its case, the default port is 443 for https and
 * 80 for http, brackets are stripped from IPv6 hosts, the fragment is dropped and an empty path
 * becomes "/".
 */
#include <gtest/gtest.h>

#include "internal/dns/http_client.hpp"

namespace vesk::dns {
namespace {

TEST(ParseHttpURL, SplitsSchemeHostPortAndTarget) {
    struct Case {
        const char* url;
        bool tls;
        const char* host;
        std::uint16_t port;
        const char* target;
    };
    // In the last case "host?q=1#frag" gives target "/?q=1": the missing path becomes "/", the
    // query stays and the fragment goes.
    const Case cases[] = {
        {"https://dns.example/resolve?name=a.test&type=A", true, "dns.example", 443,
         "/resolve?name=a.test&type=A"},
        {"HTTPS://dns.example", true, "dns.example", 443, "/"},
        {"http://127.0.0.1:8053/resolve", false, "127.0.0.1", 8053, "/resolve"},
        {"http://[::1]:8053/resolve?x", false, "::1", 8053, "/resolve?x"},
        {"http://[::1]", false, "::1", 80, "/"},
        {"http://host?q=1#frag", false, "host", 80, "/?q=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto got = ParseHttpURL(c.url);
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(got->tls, c.tls);
        EXPECT_EQ(got->host, c.host);
        EXPECT_EQ(got->port, c.port);
        EXPECT_EQ(got->target, c.target);
    }
}

TEST(ParseHttpURL, RefusesWhatCannotMakeARequestLine) {
    // Refused: other schemes, no scheme, an empty host, ports of 0, above 65535 or not numeric, an
    // unclosed bracket, user info, and spaces, CR/LF or non-ASCII bytes that would break the
    // request line; each error starts with "invalid request URL ".
    const char* urls[] = {
        "ftp://dns.example/resolve",
        "dns.example/resolve",
        "https:///resolve",
        "https://dns.example:0/",
        "https://dns.example:65536/",
        "https://dns.example:44x/",
        "https://[::1/",
        "https://user@dns.example/",
        "https://dns.example/resolve?name=a b",
        "https://dns.example/resolve?name=a\r\nX-Injected: 1",
        "https://dns.example/resolve?name=\xc3\xa4",
    };
    for (const char* url : urls) {
        SCOPED_TRACE(url);
        auto got = ParseHttpURL(url);
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().Message().starts_with("invalid request URL "))
            << got.error().Message();
    }
}

}  // namespace
}  // namespace vesk::dns
